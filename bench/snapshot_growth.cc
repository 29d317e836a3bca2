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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/file.h"

extern char** environ;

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

struct Child {
  pid_t pid = -1;
  int to = -1;
};

Child start_reader(const char* self, const std::string& path, bool busy) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string mode = busy ? "busy" : "idle";
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("reader"),
                  const_cast<char*>(mode.c_str()),
                  const_cast<char*>(path.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, self, &fa, nullptr, argv, environ) != 0) std::exit(2);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.to = in[1];
  char buf[16] = {};
  if (::read(out[0], buf, 6) != 6) std::exit(2);
  ::close(out[0]);
  return c;
}

void stop(Child& c) {
  if (c.pid < 0) return;
  ::close(c.to);
  int status;
  waitpid(c.pid, &status, 0);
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
  Child c;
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
  stop(c);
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
