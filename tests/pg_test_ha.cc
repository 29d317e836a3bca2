// The takeover shown to a person (make demo-ha):
//   pg_test_ha PROGRAM TOOL DIR [defaults]
// starts a monitor and two servers in DIR (tests/pg_ha.h), runs four
// programs (PROGRAM: pg_ha_program) on the two-host URI, kills the primary
// (its pg_autoctl and postmaster, SIGKILL), shows the monitor promoting the
// secondary and the programs going on, checks what they were told against
// the new primary (PROGRAM check, TOOL verify), lets the old primary rejoin
// as the secondary, and stops everything. With "defaults" the monitor
// keeps pg_auto_failover's own health-check timings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/pg_ha.h"

// Drives the takeover from one thread and judges it by what child processes print. HaPair owns the
// servers, run_to_end() runs one-shot children that make and check the files, and four long-lived
// Child programs send lines that follow() hands to one Tally. The time of the kill splits the run:
// Tally measures recovery against it. The claims gathered before and after it go back as input to
// a check on node2, and the exit status comes from the tally and the rejoin.
extern char** environ;

namespace {

using kalvoio::testing::HaPair;

// Ctrl-C: the demo stops everything it started before it ends.
volatile sig_atomic_t g_interrupted = 0;
// Only sets the flag; the loops in follow() and main test it between steps.
void interrupted(int) { g_interrupted = 1; }

// The system clock rather than a steady one, since these times are compared with those the
// programs print in their B lines.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A program with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Holds an unfinished line until a later read brings its newline.
  std::string buf;
  bool eof = false;

  bool start(const std::vector<std::string>& args) {
    int a[2], b[2];
    // Close-on-exec keeps these ends out of programs started later. A sibling holding a copy of
    // a[1] would keep close_input() from ending this child's input. The dup2 copies on 0 and 1
    // lose the flag and stay open.
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    // argv needs writable strings; the copy is not resized after its pointers are taken.
    std::vector<std::string> copy = args;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    // argv[0] is used as a path, with no PATH search. Passing environ hands on the KALVOIO_STORAGE
    // that main has set by then.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    // The parent's copies of the child's ends are closed next: while it held b[1] itself, read()
    // on out could not report the end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
    return rc == 0;
  }
  void send(const std::string& s) {
    // main ignores SIGPIPE, so writing to a child that has ended gives an error here instead of
    // killing the demo.
    if (::write(in, s.data(), s.size()) != ssize_t(s.size())) {
    }
  }
  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  // The lines that have come, waiting at most `ms` for the first.
  std::vector<std::string> lines(int ms) {
    std::vector<std::string> got;
    pollfd p{out, POLLIN, 0};
    // At most one read a call, so an empty result can mean a timeout or half a line; callers loop
    // on eof, not on emptiness.
    if (!eof && ::poll(&p, 1, ms) > 0) {
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0)
        eof = true;
      else
        buf.append(chunk, size_t(n));
    }
    size_t nl;
    // With "ab\ncd" in buf, "ab" is returned and "cd" stays for the next call.
    while ((nl = buf.find('\n')) != std::string::npos) {
      got.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    return got;
  }
  // Returns the raw waitpid status, for WIFEXITED and the like. Read the output to eof first: a
  // child blocked on a full pipe would not exit.
  int wait() {
    int st = -1;
    if (pid > 0) ::waitpid(pid, &st, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return st;
  }
};

struct Tally {
  // A set, so a claim reported by both a W and a P line counts once.
  std::set<std::string> claims;
  // How often each number was handed out, over all the programs.
  std::map<std::string, int> numbers;
  int unknown = 0;
  std::vector<int64_t> lost_at, back_at;  // per program, latest
  std::vector<int64_t> first_back_after_kill;
  int wrong = 0;
  std::vector<std::string> wrong_lines;

  explicit Tally(size_t n) : lost_at(n), back_at(n), first_back_after_kill(n) {}
  // A line is a letter, a separator and its value from offset 2. A kill_ms of 0 means that nothing
  // has been killed yet.
  void take(size_t i, const std::string& l, int64_t kill_ms) {
    if (l.size() < 1) return;
    switch (l[0]) {
      case 'W':
      case 'P':
        claims.insert(l.substr(2, 14));
        break;
      case 'N':
        ++numbers[l.substr(2)];
        break;
      case 'U':
        ++unknown;
        break;
      case 'L':
        lost_at[i] = std::atoll(l.c_str() + 2);
        break;
      case 'B':
        back_at[i] = std::atoll(l.c_str() + 2);
        // Keeps the first return only: with kill_ms 1000, B lines of 900, 4200 and 5000 leave
        // 4200.
        if (kill_ms && back_at[i] >= kill_ms && !first_back_after_kill[i])
          first_back_after_kill[i] = back_at[i];
        break;
      case 'E':
      case 'G':
        ++wrong;
        wrong_lines.push_back(l);
        break;
    }
  }
  // A program waits while its latest loss is later than its latest return; both start at 0, which
  // counts as not waiting.
  int waiting() const {
    int n = 0;
    for (size_t i = 0; i < lost_at.size(); ++i) n += lost_at[i] > back_at[i];
    return n;
  }
  // A program that sends no B line dated after the kill keeps this false, and follow() then runs
  // to its time limit.
  bool all_back() const {
    for (int64_t t : first_back_after_kill)
      if (!t) return false;
    return true;
  }
  // Counts numbers, not extra copies: one handed out three times adds 1.
  int twice() const {
    int n = 0;
    for (const auto& [num, times] : numbers) n += times > 1;
    return n;
  }
};

std::string clock_now() {
  std::time_t t = std::time(nullptr);
  char s[16];
  std::strftime(s, sizeof s, "%H:%M:%S", std::localtime(&t));
  return s;
}

void status(const HaPair& pair, const Tally& t) {
  std::printf(
      "  %s  node1 %-14s node2 %-14s  claims %5zu  numbers %5zu  "
      "programs waiting %d\n",
      clock_now().c_str(), pair.reported(1).c_str(), pair.reported(2).c_str(),
      t.claims.size(), t.numbers.size(), t.waiting());
  std::fflush(stdout);
}

// Runs the programs' output into the tally for `seconds`, or until `done`.
template <class Done>
void follow(const HaPair& pair, std::vector<Child>& kids, Tally& t,
            int64_t kill_ms, int seconds, Done done) {
  // next starts at 0 so that the first pass prints a status at once.
  int64_t until = wall_ms() + seconds * 1000LL, next = 0;
  while (wall_ms() < until && !done() && !g_interrupted) {
    // The short wait lets one quiet program hold up the others by only about 10 ms.
    for (size_t i = 0; i < kids.size(); ++i)
      for (const auto& l : kids[i].lines(10)) t.take(i, l, kill_ms);
    if (wall_ms() >= next) {
      status(pair, t);
      next = wall_ms() + 1000;
    }
  }
}

std::string run_to_end(const std::vector<std::string>& args,
                       const std::string& input, int* st) {
  Child c;
  if (!c.start(args)) return "cannot start " + args[0];
  // The input is closed after sending so that a child reading to the end of its input can finish.
  c.send(input);
  c.close_input();
  std::string all;
  while (!c.eof)
    for (const auto& l : c.lines(1000)) all += l + "\n";
  *st = c.wait();
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pg_test_ha PROGRAM TOOL DIR [defaults]\n");
    return 2;
  }
  const std::string program = argv[1], tool = argv[2], dir = argv[3];
  const bool defaults = argc > 4 && std::strcmp(argv[4], "defaults") == 0;
  std::string why = HaPair::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "pg_test_ha: %s\n", why.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, interrupted);
  ::signal(SIGTERM, interrupted);
  HaPair pair;
  // Chosen before start(), which sets up the monitor.
  pair.set_fast_failover(!defaults);
  std::printf(
      "Starting a monitor and two servers under %s (pg_auto_failover, "
      "127.0.0.1 only)...\n",
      dir.c_str());
  std::fflush(stdout);
  if (!pair.start(&why, dir)) {
    std::fprintf(stderr, "pg_test_ha: %s\n", why.c_str());
    return 1;
  }
  std::printf("%s\nThe workstations' setting:\n  KALVOIO_STORAGE='%s'\n\n",
              pair.show_state().c_str(), pair.uri().c_str());
  ::setenv("KALVOIO_STORAGE", pair.uri().c_str(), 1);
  const std::string data = "/ha/practice/";
  int st = 0;
  std::string out = run_to_end({tool, "mkdir", data}, "", &st);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "pg_test_ha: kalvoio mkdir failed: %s", out.c_str());
    return 1;
  }
  out = run_to_end({program, "init", data}, "", &st);
  // The output must match exactly, so run_to_end()'s "cannot start" text is caught here too.
  if (out != "ok\n") {
    std::fprintf(stderr, "pg_test_ha: the files were not made: %s",
                 out.c_str());
    return 1;
  }
  const int n = 4;
  // Programs 1 and 3 get "85" and "1", programs 2 and 4 "86" and "5". Each pair thus draws on the
  // same numbers, which is what lets twice() find a clash.
  std::vector<Child> kids(n);
  for (int i = 0; i < n; ++i)
    if (!kids[i].start({program, "run", data, std::to_string(i + 1), "60",
                        i % 2 ? "86" : "85", i % 2 ? "5" : "1"}))
      return 1;
  for (auto& k : kids) {
    // Waits for the program's first line, or its end, before its go; lines read here do not reach
    // the tally.
    while (k.lines(1000).empty() && !k.eof) {
    }
    k.send("go\n");
  }
  Tally t(n);
  std::printf(
      "Four programs write claims (CLAIMIO) and take numbers (CUSTIO "
      "\"85\" and \"86\") on node1:\n");
  follow(pair, kids, t, 0, 6, [] { return false; });

  if (g_interrupted) return 1;
  std::printf(
      "\nKilling node1 as a machine dies: its pg_autoctl and its "
      "postmaster, SIGKILL.\n");
  std::fflush(stdout);
  // Taken before the kill, so that a return after it cannot be dated earlier by this clock.
  const int64_t kill_ms = wall_ms();
  pair.kill_node(1);
  int64_t back_by = 0;
  // Once all programs are back, they run about 6 s more on the new primary; the 180 s limit covers
  // both parts.
  follow(pair, kids, t, kill_ms, 180, [&] {
    if (!t.all_back()) return false;
    if (!back_by) back_by = wall_ms();
    return wall_ms() > back_by + 6000;
  });
  // All inputs are closed before any output is drained, so the programs can wind down together;
  // their last lines still count.
  for (auto& k : kids) k.close_input();
  for (size_t i = 0; i < kids.size(); ++i) {
    while (!kids[i].eof)
      for (const auto& l : kids[i].lines(1000)) t.take(i, l, kill_ms);
    kids[i].wait();
  }
  // Zero means no return seen and is skipped: returns of 14000, 0 and 16500 after a kill at 10000
  // print 4.0 and 6.5.
  int64_t first = 0, last = 0;
  for (int64_t b : t.first_back_after_kill) {
    if (b && (!first || b < first)) first = b;
    if (b > last) last = b;
  }
  std::printf(
      "\nThe programs stopped. Calls worked again %.1f s after the "
      "kill (the last program's %.1f s).\n",
      first ? (first - kill_ms) / 1000.0 : -1.0,
      last ? (last - kill_ms) / 1000.0 : -1.0);
  std::printf(
      "Claims reported written: %zu (%d writes answered 9/079 and "
      "were read again). Numbers handed out: %zu, handed out twice: "
      "%d. Wrong answers: %d\n",
      t.claims.size(), t.unknown, t.numbers.size(), t.twice(), t.wrong);
  for (const auto& l : t.wrong_lines) std::printf("  %s\n", l.c_str());

  std::string keys;
  // One claim a line, as the check reads them from its input. The URI set next names node2 for the
  // children that follow.
  for (const auto& k : t.claims) keys += k + "\n";
  ::setenv("KALVOIO_STORAGE", pair.uri(2).c_str(), 1);
  std::printf("\nEvery claim reported written, read on node2:\n  %s",
              run_to_end({program, "check", data}, keys, &st).c_str());
  std::printf("\n$ kalvoio verify /ha/practice   (on node2)\n%s",
              run_to_end({tool, "verify", "/ha/practice"}, "", &st).c_str());

  std::printf(
      "\nnode1 comes back (pg_autoctl run): it rejoins as the "
      "secondary.\n");
  std::fflush(stdout);
  bool rejoined = pair.run_node(1, &why);
  if (rejoined) {
    int64_t until = wall_ms() + 180000;
    // rejoined is overwritten on each pass, so it ends false when the time runs out or Ctrl-C
    // comes first.
    while (!(rejoined = pair.wait_for(2, 1)) && wall_ms() < until &&
           !g_interrupted)
      status(pair, t);
  }
  std::printf("%s\n", pair.show_state().c_str());
  std::printf("Stopping everything; %s is removed.\n", dir.c_str());
  pair.stop();
  // Success needs no E or G line, no number handed out twice, and node1 back in the pair.
  return t.wrong == 0 && t.twice() == 0 && rejoined ? 0 : 1;
}
