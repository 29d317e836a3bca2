// kalvoio backup of a million claim records, and what a consistent backup
// costs the programs that write meanwhile. Each measurement runs the
// program itself, as an operator's cron job would.
//
// Records as CLAIM.DAT: 384 bytes, a 14-byte prime key at 0 and an 8-byte
// alternate key with duplicates at 342 (100 records per value), loaded in a
// scrambled order as a file grows over the months.
//
//   backup_bench [DIR]           the measurements (DIR: scratch, default
//                                /tmp; about 2 GB)
//   backup_bench writer PATH ID  (itself, as a writer process) writes new
//                                records until standard input closes, then
//                                prints: writes, median, 99th percentile
//                                and longest write in microseconds
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000000;
constexpr int kLength = 384;
constexpr int kWriters = 4;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string claim(int id, const char* prefix) {
  char rec[kLength + 1];
  std::memset(rec, ' ', sizeof rec);
  char key[32];
  std::snprintf(key, sizeof key, "%s%012d", prefix, id);
  std::memcpy(rec, key, 14);
  char alt[16];
  std::snprintf(alt, sizeof alt, "%08d", id / 100);
  std::memcpy(rec + 342, alt, 8);
  std::memcpy(rec + 20, "CLAIM LINE", 10);
  return std::string(rec, kLength);
}

// ------------------------------------------------------------- writer

bool stdin_closed() {
  struct pollfd p = {0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

int writer(const char* path, int id) {
  using namespace kalvoio::engine;
  std::string p = path;
  FileDef def;
  if (!describe(p.c_str(), &def).ok()) return 3;
  def.path_area = p.c_str();
  def.path_area_length = p.size();
  File f;
  if (!f.open(def, OpenMode::kInputOutput).ok()) return 3;
  std::vector<int64_t> us;
  us.reserve(1 << 20);
  // A key of its own for each writer (ID 0-9) of each run (ID / 10).
  char prefix[3] = {static_cast<char>('A' + id / 10),
                    static_cast<char>('0' + id % 10), '\0'};
  for (int n = 0; !stdin_closed(); ++n) {
    std::string rec = claim(n, prefix);
    auto t0 = Clock::now();
    Status s = f.write(rec.data());
    us.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
            .count());
    if (!s.ok()) {
      std::fprintf(stderr, "writer %d: write %d: status %c%c (%u)\n", id, n,
                   s.code[0], s.is_class9() ? '/' : s.code[1],
                   s.error_number());
      return 4;
    }
  }
  f.close();
  std::sort(us.begin(), us.end());
  if (us.empty()) us.push_back(0);
  std::printf("%zu %lld %lld %lld\n", us.size(),
              static_cast<long long>(us[us.size() / 2]),
              static_cast<long long>(us[us.size() * 99 / 100]),
              static_cast<long long>(us.back()));
  return 0;
}

// ------------------------------------------------------------- processes

using kalvoio::test_support::Helper;

// Starts `args` (args[0] the program) with its standard input and output
// on pipes; a program that cannot be started ends the benchmark.
std::unique_ptr<Helper> spawn(const std::vector<std::string>& args) {
  auto h = std::make_unique<Helper>(
      args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (h->pid() < 0) {
    std::fprintf(stderr, "%s\n", h->failure().c_str());
    std::exit(1);
  }
  return h;
}

// Closes its input, collects its output and exit status.
std::string finish(Helper& c, int* exit_code) {
  c.close_input();
  std::string text, line;
  while (c.next_line(&line, 24 * 3600 * 1000)) text += line + "\n";
  c.reap(true);
  *exit_code = c.exit_code();
  return text;
}

std::string run(std::vector<std::string> args, double* seconds) {
  args.insert(args.begin(), KALVOIO_TOOL);
  auto t0 = Clock::now();
  std::unique_ptr<Helper> c = spawn(args);
  int rc = 0;
  std::string out = finish(*c, &rc);
  if (seconds) *seconds = seconds_since(t0);
  if (rc != 0) {
    std::fprintf(stderr, "kalvoio %s failed (%d):\n%s\n", args[1].c_str(), rc,
                 out.c_str());
    std::exit(1);
  }
  return out;
}

std::string held_line(const std::string& out) {
  size_t at = out.find("one instant's state");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

int g_run = 0;  // runs of writers so far: each writes keys of its own

struct WriterStats {
  long long writes = 0, median = 0, p99 = 0, longest = 0;
};

// Four writers for the time `during` takes (and 0.3 s before and after).
template <typename F>
std::vector<WriterStats> with_writers(const char* self, const std::string& path,
                                      F during) {
  std::vector<std::unique_ptr<Helper>> w;
  for (int i = 0; i < kWriters; ++i)
    w.push_back(spawn({self, "writer", path, std::to_string(g_run * 10 + i)}));
  ++g_run;
  ::usleep(300000);
  during();
  ::usleep(300000);
  std::vector<WriterStats> stats;
  for (std::unique_ptr<Helper>& c : w) {
    int rc = 0;
    std::string out = finish(*c, &rc);
    WriterStats s;
    if (rc != 0 || std::sscanf(out.c_str(), "%lld %lld %lld %lld", &s.writes,
                               &s.median, &s.p99, &s.longest) != 4) {
      std::fprintf(stderr, "writer failed (%d)\n", rc);
      std::exit(1);
    }
    stats.push_back(s);
  }
  return stats;
}

void print_writers(const char* what, const std::vector<WriterStats>& st) {
  for (size_t i = 0; i < st.size(); ++i)
    std::printf(
        "  %s, writer %zu: %lld writes, median %lld us, 99%% %lld us, longest "
        "%lld us\n",
        what, i, st[i].writes, st[i].median, st[i].p99, st[i].longest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "writer") == 0)
    return writer(argv[2], std::atoi(argv[3]));
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string root = base + "/kalvoio-backup-bench-" + std::to_string(getpid());
  std::string data = root + "/data", path = data + "/CLAIM.DAT";
  fs::create_directories(data);

  {  // The input, in a scrambled order of the prime keys.
    std::ofstream in(root + "/in", std::ios::binary);
    for (int i = 0; i < kRecords; ++i)
      in << claim(static_cast<int>((i * 7919LL) % kRecords), "CL");
  }
  run({"create", path, "--record-length", "384", "--key", "0:14", "--key",
       "342:8:dup"},
      nullptr);
  double secs = 0;
  setenv("KALVOIO_SYNC", "off", 1);
  run({"load", path, root + "/in"}, &secs);
  unsetenv("KALVOIO_SYNC");
  fs::remove(root + "/in");
  std::printf("CLAIM.DAT: %d records of %d bytes loaded in %.1f s, %.0f MiB\n",
              kRecords, kLength, secs,
              static_cast<double>(fs::file_size(path)) / (1 << 20));

  for (int i = 0; i < 2; ++i) {
    fs::remove_all(root + "/dest");
    run({"backup", data, root + "/dest"}, &secs);
    std::printf("backup: %.2f s (copy %.0f MiB)\n", secs,
                static_cast<double>(fs::file_size(root + "/dest/CLAIM.DAT")) /
                    (1 << 20));
  }
  std::string out =
      run({"backup", data, root + "/dest", "--consistent"}, &secs);
  std::printf("backup --consistent, nobody writing: %.2f s; %s\n", secs,
              held_line(out).c_str());

  // What the writers see: without a backup, then during a consistent one.
  print_writers("no backup",
                with_writers(argv[0], path, [] { ::usleep(2000000); }));
  std::vector<WriterStats> st = with_writers(argv[0], path, [&] {
    out = run({"backup", data, root + "/dest", "--consistent"}, &secs);
  });
  std::printf("backup --consistent while 4 programs write: %.2f s; %s\n", secs,
              held_line(out).c_str());
  print_writers("during the backup", st);
  st = with_writers(argv[0], path, [&] {
    run({"backup", data, root + "/dest"}, &secs);
  });
  std::printf("backup (not --consistent) while 4 programs write: %.2f s\n",
              secs);
  print_writers("during the backup", st);
  // Writers that do not sync: a commit takes microseconds, so the hold is
  // what the backup itself costs them.
  setenv("KALVOIO_SYNC", "off", 1);
  print_writers("no backup, KALVOIO_SYNC=off",
                with_writers(argv[0], path, [] { ::usleep(2000000); }));
  st = with_writers(argv[0], path, [&] {
    out = run({"backup", data, root + "/dest", "--consistent"}, &secs);
  });
  std::printf(
      "backup --consistent while 4 programs write, KALVOIO_SYNC=off: %.2f s; "
      "%s\n",
      secs, held_line(out).c_str());
  print_writers("during the backup, KALVOIO_SYNC=off", st);
  fs::remove_all(root);
  return 0;
}
