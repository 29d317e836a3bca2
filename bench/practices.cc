// Many practices on one PostgreSQL server: a throwaway server (fsync on,
// Unix socket only), PR_PRACTICES practices set up with `kalvoio
// server-setup` (each its own database and roles), each with a claim file
// of PR_RECORDS records and a customer file, and PR_PROGRAMS programs per
// practice (bench/practices_worker.cc, each connecting as its practice's
// application role) making PR_CALLS calls each of a mix of reads by key,
// reads next, writes, locked rewrites ("50") and CUSTIO numbers, bounded
// by PR_SECONDS. One practice with the same number of programs runs first
// in every round as the reference. While the programs work, the server's
// sessions (pg_stat_activity) and the memory of its processes (RSS and PSS
// from /proc/PID/smaps_rollup, summed) are sampled; their peaks are
// reported with per-call latency percentiles of each operation across all
// programs. Each figure of the final table is the median over PR_ROUNDS
// rounds.
//
// Usage: practices (`make bench-practices`); practices_worker is found
// beside it. Settings (environment): PR_PRACTICES (50), PR_PROGRAMS (4),
// PR_RECORDS (2000), PR_CALLS (1000), PR_SECONDS (300), PR_ROUNDS (3),
// KALVOIO_SYNC (the library's default, full). The sessions are sampled
// twice a second, so a session that lives for part of one call (CUSTIO's
// open of the customer file) is counted only when a sample meets it.
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pg_server.h"
#include "tests/support/process.h"

namespace {

using kalvoio::testing::PgServer;

constexpr const char* kOps[] = {"key", "next", "write", "rewrite", "number"};
constexpr const char* kOpNames[] = {
    "read by key (\"30\")", "read next (\"31\")", "write (\"40\")",
    "locked rewrite (\"50\")", "CUSTIO number (\"85\")"};
constexpr int kOpCount = 5;
// Sessions a program may hold: the one of all its opens and, while CUSTIO
// holds its counter's request lock, the one that lock is held on; one more
// a program as room for sessions that are ending while new ones begin.
constexpr int kSessionsPerProgram = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "practices: %s\n", what.c_str());
  std::exit(1);
}

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string self_dir() {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) die("readlink /proc/self/exe");
  self[len] = '\0';
  std::string s = self;
  return s.substr(0, s.rfind('/'));
}

// Runs argv with KALVOIO_STORAGE=uri; stdin, stdout and fd 3 as given
// (-1: inherited / closed). Returns the pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& uri,
            int in, const std::string& out_file, int ready) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (!out_file.empty())
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                     0600);
  if (ready >= 0) posix_spawn_file_actions_adddup2(&fa, ready, 3);
  std::vector<std::string> env =
      kalvoio::test_support::child_env({"KALVOIO_STORAGE=" + uri});
  std::vector<std::string> a = args;
  std::vector<char*> envp = kalvoio::test_support::c_strings(env),
                     argv = kalvoio::test_support::c_strings(a);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool wait_ok(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The server's processes: the postmaster and its children.
struct Memory {
  long rss_kb = 0, pss_kb = 0;
  int processes = 0;
};

long field_kb(const std::string& text, const char* name) {
  size_t at = text.find(name);
  return at == std::string::npos
             ? 0
             : std::atol(text.c_str() + at + std::strlen(name));
}

Memory server_memory(int postmaster) {
  Memory m;
  DIR* d = opendir("/proc");
  if (!d) return m;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    bool ours = pid == postmaster;
    if (!ours) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(st, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        continue;
      ours = ppid == postmaster;
    }
    if (!ours) continue;
    std::ifstream sm("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::stringstream all;
    all << sm.rdbuf();
    std::string text = all.str();
    if (text.empty()) continue;
    m.rss_kb += field_kb(text, "\nRss:");
    m.pss_kb += field_kb(text, "\nPss:");
    ++m.processes;
  }
  closedir(d);
  return m;
}

struct Sample {
  int sessions = 0;  // client sessions but the sampler's own
  Memory memory;
};

std::string one_value(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  std::string v;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
    v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

struct OpFigures {
  size_t calls = 0;
  double p50 = 0, p99 = 0, max = 0;
};

struct Result {
  int practices = 0, programs = 0;
  OpFigures op[kOpCount];
  size_t calls = 0, errors = 0;
  double seconds = 0;      // the longest program's
  int sessions_ready = 0;  // before the start: every program has opened
  int sessions_peak = 0;
  Memory mem_idle;                         // before the programs start
  Memory mem_ready, mem_peak;              // peak of each figure on its own
  std::map<std::string, size_t> failures;  // "op rc status" -> count
  size_t numbers_twice = 0;  // CUSTIO numbers handed out twice in a practice
};

double percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

class Bench {
 public:
  Bench(PgServer& server, PGconn* admin, int postmaster)
      : server_(server), admin_(admin), postmaster_(postmaster) {
    bin_ = self_dir();
    worker_ = bin_ + "/practices_worker";
    if (access(worker_.c_str(), X_OK) != 0) die(worker_ + " is missing");
  }

  static std::string practice_name(int i) {
    char b[16];
    std::snprintf(b, sizeof b, i == 0 ? "reference" : "p%02d", i);
    return b;
  }

  void set_up(int practice, int records) {
    std::string name = practice_name(practice), out;
    if (!server_.set_up_practice(name, &out))
      die("server-setup " + name + ": " + out);
    std::string uri = server_.practice_uri(name);
    pid_t p = spawn({KALVOIO_SETUP_TOOL, "mkdir", kDir}, uri, -1, "", -1);
    if (!wait_ok(p)) die("kalvoio mkdir for " + name);
    loaders_.push_back(spawn({worker_, "load", std::to_string(records), kDir},
                             uri, -1, "", -1));
  }
  void wait_loads() {
    for (pid_t p : loaders_)
      if (!wait_ok(p)) die("a load failed");
    loaders_.clear();
  }

  // PRACTICES practices (the reference alone when first is 0 and count 1)
  // of PROGRAMS programs each.
  Result run(int first, int count, int programs, int records, int calls,
             int seconds, int round, const std::string& tmp) {
    Result res;
    res.practices = count;
    res.programs = programs;
    res.mem_idle = server_memory(postmaster_);
    int go[2], ready[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int p = first; p < first + count; ++p) {
      std::string uri = server_.practice_uri(practice_name(p));
      for (int w = 0; w < programs; ++w) {
        std::string out = tmp + "/out." + std::to_string(round) + "." +
                          std::to_string(p) + "." + std::to_string(w);
        pids.push_back(
            spawn({worker_, "run", std::to_string(w), std::to_string(programs),
                   std::to_string(records), std::to_string(calls),
                   std::to_string(seconds), std::to_string(round), kDir},
                  uri, go[0], out, ready[1]));
        outs.push_back(out);
      }
    }
    close(go[0]);
    close(ready[1]);
    // Every program has opened its claim file.
    size_t got = 0;
    const double limit = now_s() + 300;
    while (got < pids.size() && now_s() < limit) {
      pollfd pf{ready[0], POLLIN, 0};
      if (poll(&pf, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(ready[0]);
    if (got < pids.size())
      std::fprintf(stderr, "practices: only %zu of %zu programs ready\n", got,
                   pids.size());
    Sample s = sample();
    res.sessions_ready = s.sessions;
    res.mem_ready = s.memory;
    res.sessions_peak = s.sessions;
    res.mem_peak = s.memory;
    // The start; samples until every program has ended.
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        Sample t = sample();
        res.sessions_peak = std::max(res.sessions_peak, t.sessions);
        res.mem_peak.rss_kb = std::max(res.mem_peak.rss_kb, t.memory.rss_kb);
        res.mem_peak.pss_kb = std::max(res.mem_peak.pss_kb, t.memory.pss_kb);
        res.mem_peak.processes =
            std::max(res.mem_peak.processes, t.memory.processes);
        for (int i = 0; i < 5 && running.load(); ++i) usleep(100000);
      }
    });
    close(go[1]);
    bool all_ok = true;
    for (pid_t p : pids) all_ok = wait_ok(p) && all_ok;
    running = false;
    sampler.join();
    if (!all_ok) std::fprintf(stderr, "practices: a program failed\n");
    // The calls of every program.
    std::vector<float> lat[kOpCount];
    size_t reported = 0;
    std::map<int, std::vector<unsigned long long>> numbers;  // by practice
    for (size_t o = 0; o < outs.size(); ++o) {
      const std::string& out = outs[o];
      std::vector<unsigned long long>& got_numbers =
          numbers[static_cast<int>(o) / programs];
      std::ifstream in(out);
      std::string op;
      while (in >> op) {
        if (op == "done") {
          size_t n, e;
          double secs;
          std::string w1, w2;
          in >> n >> w1 >> e >> w2 >> secs;
          res.seconds = std::max(res.seconds, secs);
          ++reported;
        } else if (op == "got") {
          unsigned long long v;
          in >> v;
          got_numbers.push_back(v);
        } else if (op == "error") {
          std::string o, rc, st;
          in >> o >> rc >> st;
          ++res.failures[o + " " + rc + "/" + st];
          ++res.errors;
        } else {
          float us;
          in >> us;
          for (int i = 0; i < kOpCount; ++i)
            if (op == kOps[i]) lat[i].push_back(us);
        }
      }
      std::remove(out.c_str());
    }
    res.errors += (pids.size() - reported) * 1000000;  // programs that failed
    for (auto& [practice, v] : numbers) {
      std::sort(v.begin(), v.end());
      res.numbers_twice +=
          static_cast<size_t>(v.end() - std::unique(v.begin(), v.end()));
    }
    for (int i = 0; i < kOpCount; ++i) {
      res.op[i].calls = lat[i].size();
      res.calls += lat[i].size();
      res.op[i].p50 = percentile(lat[i], 0.50);
      res.op[i].p99 = percentile(lat[i], 0.99);
      res.op[i].max =
          lat[i].empty() ? 0 : *std::max_element(lat[i].begin(), lat[i].end());
    }
    return res;
  }

 private:
  Sample sample() {
    Sample s;
    s.sessions = std::atoi(
        one_value(admin_,
                  "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                  "'client backend' AND pid <> pg_backend_pid()")
            .c_str());
    s.memory = server_memory(postmaster_);
    return s;
  }

  static constexpr const char* kDir = "/practice/";
  PgServer& server_;
  PGconn* admin_;
  int postmaster_;
  std::string bin_, worker_;
  std::vector<pid_t> loaders_;
};

double med(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_run(const Result& r, int round) {
  std::printf(
      "round %d, %d practice%s x %d programs: %zu calls in %.1f s, %zu errors, "
      "sessions ready %d peak %d, server RSS %.0f MiB PSS %.0f MiB "
      "(%d processes) at peak; numbers handed out twice: %zu\n",
      round, r.practices, r.practices == 1 ? "" : "s", r.programs, r.calls,
      r.seconds, r.errors, r.sessions_ready, r.sessions_peak,
      r.mem_peak.rss_kb / 1024.0, r.mem_peak.pss_kb / 1024.0,
      r.mem_peak.processes, r.numbers_twice);
  for (const auto& [what, n] : r.failures)
    std::printf("  not \"000\": %s x %zu\n", what.c_str(), n);
  std::fflush(stdout);
}

}  // namespace

// Interrupted: the server and its directory go at exit.
void on_signal(int) { std::exit(1); }

int main() {
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const int practices = env_int("PR_PRACTICES", 50);
  const int programs = env_int("PR_PROGRAMS", 4);
  const int records = env_int("PR_RECORDS", 2000);
  const int calls = env_int("PR_CALLS", 1000);
  const int seconds = env_int("PR_SECONDS", 300);
  const int rounds = env_int("PR_ROUNDS", 3);
  if (practices < 1 || programs < 1 || programs > 10 || records < programs ||
      rounds < 1)
    die("bad settings");
  std::string why = PgServer::unavailable();
  if (!why.empty()) die(why);
  // Every program of the larger run at once, with the sessions each may
  // hold, and a few for the set-up and the sampler.
  const int max_connections = practices * programs * kSessionsPerProgram + 20;
  PgServer server;
  server.set_fsync(true);
  server.add_config("max_connections = " + std::to_string(max_connections));
  if (!server.start(false, false, &why)) die(why);
  int postmaster = 0;
  {
    std::ifstream pidf(server.directory() + "/data/postmaster.pid");
    pidf >> postmaster;
  }
  if (postmaster <= 0) die("no postmaster.pid");
  std::fprintf(stderr, "practices: the server runs in %s\n",
               server.directory().c_str());
  std::string admin_uri =
      "postgresql://postgres@/postgres?host=" + server.directory() +
      "&port=" + std::to_string(server.port());
  PGconn* admin = PQconnectdb(admin_uri.c_str());
  if (PQstatus(admin) != CONNECTION_OK) die(PQerrorMessage(admin));
  const std::string shared_buffers = one_value(admin, "SHOW shared_buffers");
  const std::string version = one_value(admin, "SHOW server_version");

  Bench bench(server, admin, postmaster);
  const double t_setup = now_s();
  for (int p = 0; p <= practices; ++p) {
    bench.set_up(p, records);
    if (p % 10 == 9) bench.wait_loads();  // a few loads at a time
  }
  bench.wait_loads();
  std::fprintf(stderr, "practices: %d practices set up and loaded in %.1f s\n",
               practices + 1, now_s() - t_setup);

  char load[64] = {};
  {
    std::ifstream la("/proc/loadavg");
    la.getline(load, sizeof load);
  }
  const char* sync = std::getenv("KALVOIO_SYNC");
  std::printf(
      "PostgreSQL %s, fsync on, Unix socket; max_connections = %d (%d a "
      "program), shared_buffers = %s; KALVOIO_SYNC=%s\n"
      "%d practices (each its own database and roles) x %d programs, and 1 "
      "practice x %d programs as the reference; %d claims a practice; %d "
      "calls a program (at most %d s); %d rounds\n"
      "sessions: a program holds one session for all its opens, and a "
      "second one while it holds a request lock (CUSTIO's counter, during a "
      "\"85\"): at most 2 a program\n"
      "machine: %u cores, shared with other builds and tests; load average "
      "before the runs %s\n\n",
      version.c_str(), max_connections, kSessionsPerProgram,
      shared_buffers.c_str(), sync && *sync ? sync : "full (default)",
      practices, programs, programs, records, calls, seconds, rounds,
      std::thread::hardware_concurrency(), load);
  std::fflush(stdout);

  char tmpl[] = "/tmp/kvprac.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::vector<Result> ref, many;
  for (int r = 0; r < rounds; ++r) {
    ref.push_back(bench.run(0, 1, programs, records, calls, seconds, r, tmpl));
    print_run(ref.back(), r);
    many.push_back(
        bench.run(1, practices, programs, records, calls, seconds, r, tmpl));
    print_run(many.back(), r);
  }
  rmdir(tmpl);
  {
    std::ifstream la("/proc/loadavg");
    la.getline(load, sizeof load);
  }

  // The medians over the rounds.
  std::printf(
      "\nPer-call latency, µs (median over %d rounds of each figure), all "
      "programs' calls together\n\n"
      "| practices × programs | operation | calls | p50 | p99 | max |\n"
      "|---|---|---:|---:|---:|---:|\n",
      rounds);
  for (const std::vector<Result>* set : {&ref, &many}) {
    for (int i = 0; i < kOpCount; ++i) {
      std::vector<double> c, a, b, m;
      for (const Result& r : *set) {
        c.push_back(static_cast<double>(r.op[i].calls));
        a.push_back(r.op[i].p50);
        b.push_back(r.op[i].p99);
        m.push_back(r.op[i].max);
      }
      std::printf("| %d × %d | %s | %.0f | %.0f | %.0f | %.0f |\n",
                  set->front().practices, programs, kOpNames[i], med(c), med(a),
                  med(b), med(m));
    }
  }
  std::printf(
      "\nThe server (median over %d rounds)\n\n"
      "| practices × programs | programs | sessions, all opened | sessions "
      "at peak | a program at peak | server RSS sum at peak | server PSS "
      "sum at peak | PSS over the idle server, a program | calls/s | errors, "
      "all rounds | numbers handed out twice, all rounds |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      rounds);
  for (const std::vector<Result>* set : {&ref, &many}) {
    std::vector<double> sr, sp, rss, pss, idle, rate;
    size_t errors = 0, twice = 0;
    for (const Result& r : *set) {
      sr.push_back(r.sessions_ready);
      sp.push_back(r.sessions_peak);
      rss.push_back(r.mem_peak.rss_kb / 1024.0);
      pss.push_back(r.mem_peak.pss_kb / 1024.0);
      idle.push_back(r.mem_idle.pss_kb / 1024.0);
      rate.push_back(r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds
                                   : 0);
      errors += r.errors;
      twice += r.numbers_twice;
    }
    const int progs = set->front().practices * programs;
    std::printf(
        "| %d × %d | %d | %.0f | %.0f | %.1f | %.0f MiB | %.0f MiB | %.1f MiB "
        "| %.0f | %zu | %zu |\n",
        set->front().practices, programs, progs, med(sr), med(sp),
        med(sp) / progs, med(rss), med(pss), (med(pss) - med(idle)) / progs,
        med(rate), errors, twice);
  }
  std::printf("\nload average after the runs %s\n", load);
  PQfinish(admin);
  return 0;
}
