// How much an indexed file grows under a writer while another process that
// read it sits idle: the read snapshot that a process keeps between calls
// holds the pages freed after it until the process lets go of it, and a
// writer meanwhile takes new pages instead of reusing them.
//
// Usage: snapshot_growth DIR [REWRITES]
// Prints the file's length after the same rewrites with no other process,
// with an idle reader (which read once, then makes no calls), and with a
// reader that keeps reading throughout.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/file.h"
#include "tests/support/process.h"

namespace {

using namespace kalvoio::engine;

constexpr uint32_t kLen = 384;
constexpr int kRecords = 20000;

struct Def {
  std::string area;
  FileDef def;
  explicit Def(const std::string& path) : area(path) {
    area.resize(200, ' ');
    def.organisation = Organisation::kIndexed;
    def.record_length = kLen;
    def.key_count = 2;
    def.keys[0] = {0, 14, false};
    def.keys[1] = {14, 8, true};
    def.path_area = area.data();
    def.path_area_length = area.size();
  }
};

void make_record(char* r, int i, int version) {
  std::memset(r, ' ', kLen);
  std::snprintf(r, 15, "C%013d", i);
  std::snprintf(r + 14, 9, "P%07d", i % 500);
  std::snprintf(r + 22, 40, "version %d", version);
  r[std::strlen(r)] = ' ';
}

uint64_t length_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The reader: opens the file, reads, and (idle) waits for its stdin to
// close, or (busy) reads on until then.
int reader(const std::string& path, bool busy) {
  Def d(path);
  File f;
  if (!f.open(d.def, OpenMode::kInput).ok()) return 1;
  char r[kLen];
  make_record(r, 7, 0);
  if (!f.read(0, r).is_class0()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  if (!busy) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (int i = 0;; i = (i + 1) % kRecords) {
    make_record(r, i, 0);
    f.read(0, r);
  }
}

using kalvoio::test_support::Helper;

// The reader, started and told "ready"; it ends when its input closes.
std::unique_ptr<Helper> start_reader(const char* self, const std::string& path,
                                     bool busy) {
  auto c = std::make_unique<Helper>(
      self, std::vector<std::string>{"reader", busy ? "busy" : "idle", path});
  std::string line;
  if (c->pid() < 0 || !c->next_line(&line, 60000)) std::exit(2);
  c->set_grace_ms(60000);
  return c;
}

// One run on a fresh file: its length after `rewrites` rewrites.
uint64_t run(const char* self, const std::string& dir, const char* reader_kind,
             int rewrites) {
  const std::string path = dir + "/GROWTH.DAT";
  for (const char* s : {"", "-lock", "-hint"}) ::unlink((path + s).c_str());
  Def d(path);
  {
    File f;
    if (!f.open(d.def, OpenMode::kOutput).ok()) std::exit(2);
    char r[kLen];
    for (int i = 0; i < kRecords; ++i) {
      make_record(r, i, 0);
      f.write(r);
    }
    f.close();
  }
  std::unique_ptr<Helper> c;
  if (std::strcmp(reader_kind, "none") != 0)
    c = start_reader(self, path, std::strcmp(reader_kind, "busy") == 0);
  File f;
  if (!f.open(d.def, OpenMode::kInputOutput).ok()) std::exit(2);
  const uint64_t before = length_of(path);
  char r[kLen];
  auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < rewrites; ++n) {
    make_record(r, n % kRecords, n + 1);
    if (!f.rewrite(r).is_class0()) std::exit(3);
  }
  double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  f.close();
  c.reset();  // closes its input and waits for it
  uint64_t after = length_of(path);
  std::printf("%-24s %8.2f MiB -> %8.2f MiB  (%.0f rewrites/s)\n", reader_kind,
              before / 1048576.0, after / 1048576.0, rewrites / s);
  return after;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "reader") == 0)
    return reader(argv[3], std::strcmp(argv[2], "busy") == 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [REWRITES]\n", argv[0]);
    return 2;
  }
  setenv("KALVOIO_SYNC", "off", 0);
  reload_settings_for_tests();
  const int rewrites = argc > 2 ? std::atoi(argv[2]) : 200000;
  std::printf("%d records of %u bytes, %d rewrites, KALVOIO_SYNC=%s\n",
              kRecords, kLen, rewrites, settings().sync_full ? "full" : "off");
  for (const char* kind : {"none", "idle", "busy"})
    run(argv[0], argv[1], kind, rewrites);
  return 0;
}
