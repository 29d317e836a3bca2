// kalvoio copy, backup and restore of a claim file on a server, beside the
// server's own tools on the same table: pg_dump of the file's table and
// sequence (custom format, as docs/deploying.md gives it, and without
// compression), and pg_restore of that dump into an empty database.
//
// Records as CLAIM.DAT (bench/backup_bench.cc): 384 bytes, a 14-byte prime
// key at 0 and an 8-byte alternate key with duplicates at 342 (100 records
// per value), loaded in a scrambled order, so that the duplicates of every
// value are in an order that is not the prime key's.
//
// Each round, every command run as an operator would (the program itself,
// timed from its start to its exit):
//   copy to       kalvoio copy DATA PG --from-storage lmdb --to-storage URI
//   backup        kalvoio backup PG BK (the run's storage: the server)
//   copy back     kalvoio copy PG BACK --from-storage URI --to-storage lmdb
//   restore       kalvoio restore BK PG (onto the server)
//   pg_dump       pg_dump --format=custom -t TABLE -t SEQUENCE
//   pg_dump -Z0   the same without compression
//   pg_restore    pg_restore -d EMPTY-DATABASE (of the -Z0 dump)
// and at the end the median of the rounds, with the machine's load. With
// KALVOIO_BENCH_BEFORE naming another build's kalvoio, each round runs the
// four kalvoio commands with it too (rows "before: ..."), for a comparison
// in one run.
//
//   bulk_bench [N [ROUNDS [DIR]]]   (100000 records, 3 rounds, /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/pg_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLength = 384;
constexpr char kBin[] = "/usr/lib/postgresql/15/bin";

std::string claim(int id) {
  char rec[kLength + 1];
  std::memset(rec, ' ', sizeof rec);
  char key[32];
  std::snprintf(key, sizeof key, "CL%012d", id);
  std::memcpy(rec, key, 14);
  char alt[16];
  std::snprintf(alt, sizeof alt, "%08d", id / 100);
  std::memcpy(rec + 342, alt, 8);
  std::memcpy(rec + 20, "CLAIM LINE", 10);
  return std::string(rec, kLength);
}

// Runs the program with `args`, output to `log`; its time in seconds, or
// exits when it fails.
double run(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "%s: cannot be started\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (see %s)\n", args[0].c_str(), log.c_str());
    std::exit(1);
  }
  return s;
}

const char* g_tool = KALVOIO_TOOL;

double tool(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), g_tool);
  return run(args, log);
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  // A directory of its own, made where nothing had its name (a name in a
  // shared /tmp that others could foresee is never followed).
  std::string made = base + "/kalvoio-bulk-bench-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    std::perror(made.c_str());
    return 1;
  }
  const std::string root = made;
  const std::string data = root + "/data", pg = root + "/pg",
                    log = root + "/log";
  fs::create_directories(data);

  kalvoio::testing::PgServer server;
  server.set_fsync(true);
  std::string why;
  if (!server.start(false, true, &why)) {
    std::fprintf(stderr, "no server: %s\n", why.c_str());
    return 1;
  }
  const std::string uri = server.uri();
  std::printf("load average at the start: %s\n", load_average().c_str());

  {  // The input, in a scrambled order of the prime keys.
    std::ofstream in(root + "/in", std::ios::binary);
    for (int i = 0; i < n; ++i) in << claim(static_cast<int>((i * 7919LL) % n));
  }
  const std::string claims = data + "/CLAIM.DAT";
  tool({"create", claims, "--record-length", "384", "--key", "0:14", "--key",
        "342:8:dup", "--storage", "lmdb"},
       log);
  setenv("KALVOIO_SYNC", "off", 1);
  tool({"load", claims, root + "/in", "--storage", "lmdb"}, log);
  unsetenv("KALVOIO_SYNC");
  fs::remove(root + "/in");

  // pg_dump and pg_restore as the server's superuser, through its socket.
  setenv("PGHOST", server.directory().c_str(), 1);
  setenv("PGPORT", std::to_string(server.port()).c_str(), 1);
  setenv("PGUSER", "postgres", 1);

  std::map<std::string, std::vector<double>> t;
  const char* order[] = {"copy to",     "backup",      "copy back", "restore",
                         "pg_dump -Fc", "pg_dump -Z0", "pg_restore"};
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(root + "/bk");
    fs::remove_all(root + "/back");
    const char* before = std::getenv("KALVOIO_BENCH_BEFORE");
    for (const char* build : {KALVOIO_TOOL, before}) {
      if (!build) continue;
      g_tool = build;
      const std::string p = build == before ? "before: " : "";
      if (build == before) {
        tool({"remove", pg + "/CLAIM.DAT", "--force", "--storage", uri}, log);
        fs::remove_all(root + "/bk");
        fs::remove_all(root + "/back");
      }
      t[p + "copy to"].push_back(tool(
          {"copy", data, pg, "--from-storage", "lmdb", "--to-storage", uri},
          log));
      t[p + "backup"].push_back(
          tool({"backup", pg, root + "/bk", "--storage", uri}, log));
      t[p + "copy back"].push_back(
          tool({"copy", pg, root + "/back", "--from-storage", uri,
                "--to-storage", "lmdb"},
               log));
      t[p + "restore"].push_back(
          tool({"restore", root + "/bk", pg, "--storage", uri}, log));
    }
    g_tool = KALVOIO_TOOL;

    // The file's table and sequence, by the number the catalog gives it.
    std::string number;
    server.psql("SELECT number FROM kalvoio.catalog WHERE path = '" + pg +
                    "/CLAIM.DAT'",
                "kalvoio", "postgres", &number);
    number.erase(std::remove_if(number.begin(), number.end(),
                                [](char c) { return c < '0' || c > '9'; }),
                 number.end());
    const std::string table = "kalvoio.f" + number,
                      sequence = "kalvoio.s" + number;
    const std::string dump = std::string(kBin) + "/pg_dump";
    t["pg_dump -Fc"].push_back(
        run({dump, "--format=custom", "-t", table, "-t", sequence,
             "--file=" + root + "/c.dump", "kalvoio"},
            log));
    t["pg_dump -Z0"].push_back(
        run({dump, "--format=custom", "--compress=0", "-t", table, "-t",
             sequence, "--file=" + root + "/z.dump", "kalvoio"},
            log));
    server.psql("DROP DATABASE IF EXISTS bench_restore", "postgres",
                "postgres");
    server.psql("CREATE DATABASE bench_restore", "postgres", "postgres");
    server.psql("CREATE SCHEMA kalvoio", "bench_restore", "postgres");
    t["pg_restore"].push_back(
        run({std::string(kBin) + "/pg_restore", "--no-owner", "-d",
             "bench_restore", root + "/z.dump"},
            log));
    std::printf("round %d:", r + 1);
    for (const auto& [k, v] : t)
      std::printf(" %s %.2f s;", k.c_str(), v.back());
    std::printf("\n");
    std::fflush(stdout);
    tool({"remove", pg + "/CLAIM.DAT", "--force", "--storage", uri}, log);
  }
  std::printf("%d records of %d bytes, median of %d rounds:\n", n, kLength,
              rounds);
  for (const char* k : order) std::printf("  %-20s %7.2f s\n", k, median(t[k]));
  for (const char* k : {"copy to", "backup", "copy back", "restore"}) {
    const std::string b = std::string("before: ") + k;
    if (t.count(b)) std::printf("  %-20s %7.2f s\n", b.c_str(), median(t[b]));
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(root);
  return 0;
}
