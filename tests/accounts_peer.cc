// A second process for the CUSTIO tests:
//   accounts_peer 85 DIR N    N requests of the first counter; prints the
//   accounts_peer 86 DIR N    number each hands out (or "rc RC DETAIL");
//                             N 0: until standard input closes
//   accounts_peer put DIR C   replaces the record with one whose first
//                             counter is C (increments 01); prints the
//                             return code
//   accounts_peer forks DIR R one request, kalvoio_cancel_all(), then R
//                             rounds of 8 children (fork) that make one
//                             request each; prints every number (or "rc
//                             RC DETAIL", or "child STATUS" for a child
//                             that did not end well)
//   accounts_peer 30 DIR N    N reads; prints "bad K" with the number of
//                             reads that failed or whose record differs
//                             from the first one outside the counters
//   accounts_peer 40 DIR      replaces the record with records of 'A' and
//                             of 'B' in turn until it is killed
//   accounts_peer hold DIR    holds CUSTOMER.DAT for a request (as CUSTIO's
//                             own calls do), prints "held"
// The counting and reading modes print "ready" and start on a line from
// standard input, so that several peers start at once. "hold" keeps the
// file until standard input closes.
#include <poll.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "kalvoio.h"
#include "tests/support/custio_call.h"

namespace {

constexpr size_t kLen = sizeof(kalvoio::test_support::CustioCall::record);
using Call = kalvoio::test_support::CustioCall;

void wait_for_start() {
  if (!kalvoio::test_support::ready_then_go()) std::exit(3);
}

void wait_for_eof() {
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

int count(const std::string& dir, const char* fn, int n) {
  Call c(dir);
  size_t at = std::strcmp(fn, "85") == 0 ? 168 : 178;
  wait_for_start();
  for (int i = 0; n == 0 || i < n; ++i) {
    std::string rc = c.run(fn);
    if (rc == "000") {
      std::printf("%.10s\n", c.record + at);
    } else {
      std::printf("rc %s %s\n", rc.c_str(), c.detail().c_str());
    }
    if (n == 0) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // a line or the end of the input
    }
  }
  return 0;
}

int put(const std::string& dir, const std::string& counter) {
  Call c(dir);
  std::memcpy(c.record + 168, counter.data(),
              std::min<size_t>(counter.size(), 10));
  std::memcpy(c.record + 1096, "0101", 4);
  std::printf("%s\n", c.run("40").c_str());
  return 0;
}

#ifndef _WIN32
// The numbers of a round's children, as they come down the pipe, for at
// most a minute; false when they did not all end by then.
bool relay(int fd) {
  char buf[512];
  for (int waited_ms = 0; waited_ms < 60000;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready == 0) {
      waited_ms += 100;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  }
  return false;
}

int forks(const std::string& dir, int rounds) {
  {
    Call c(dir);
    std::string rc = c.run("85");
    if (rc == "000") {
      std::printf("%.10s\n", c.record + 168);
    } else {
      std::printf("rc %s %s\n", rc.c_str(), c.detail().c_str());
    }
  }
  // No file is open from here on: a process in this state may fork.
  kalvoio_cancel_all();
  constexpr int kChildren = 8;
  for (int r = 0; r < rounds; ++r) {
    int fds[2];
    if (::pipe(fds) != 0) return 3;
    pid_t kids[kChildren];
    for (int i = 0; i < kChildren; ++i) {
      std::fflush(stdout);
      kids[i] = ::fork();
      if (kids[i] == 0) {
        ::close(fds[0]);
        Call c(dir);
        std::string rc = c.run("85");
        char line[64];
        int len = rc == "000" ? std::snprintf(line, sizeof line, "%.10s\n",
                                              c.record + 168)
                              : std::snprintf(line, sizeof line, "rc %s %s\n",
                                              rc.c_str(), c.detail().c_str());
        if (::write(fds[1], line, static_cast<size_t>(len)) != len)
          std::exit(4);
        std::exit(0);
      }
    }
    ::close(fds[1]);
    if (!relay(fds[0])) {
      std::printf("round %d: the children did not end\n", r);
      for (pid_t k : kids)
        if (k > 0) ::kill(k, SIGKILL);
      return 0;
    }
    ::close(fds[0]);
    for (pid_t k : kids) {
      int st = 0;
      if (k < 0 || ::waitpid(k, &st, 0) != k || !WIFEXITED(st) ||
          WEXITSTATUS(st) != 0)
        std::printf("child %d\n", st);
    }
  }
  return 0;
}
#else
int forks(const std::string&, int) { return 2; }  // no fork
#endif

int read(const std::string& dir, int n) {
  Call c(dir);
  wait_for_start();
  std::string first;
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    std::string rc = c.run("30");
    std::string r(c.record, kLen);
    r.replace(168, 20, 20, '#');  // the counters change; the rest may not
    if (first.empty() && rc == "000") first = r;
    if (rc != "000" || c.detail() != "00   " || r != first) ++bad;
  }
  std::printf("bad %d\n", bad);
  return 0;
}

int replace(const std::string& dir) {
  Call c(dir);
  for (char body = 'A';; body = body == 'A' ? 'B' : 'A') {
    std::memset(c.record, body, kLen);
    c.run("40");
  }
}

void report(kalvoio::engine::Status s, const char* done) {
  if (s.ok()) {
    std::printf("%s\n", done);
  } else {
    std::printf("status %c%c\n", s.code[0], s.code[1]);
  }
  std::fflush(stdout);
}

int hold(const std::string& dir) {
  std::string path = dir + "CUSTOMER.DAT";
  kalvoio::engine::RequestLock lock;
  kalvoio::engine::Status s = lock.acquire(path.data(), path.size());
  report(s, "held");
  wait_for_eof();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], arg = argv[2];
  int n = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "85" || mode == "86") return count(arg, mode.c_str(), n);
  if (mode == "30") return read(arg, n);
  if (mode == "40") return replace(arg);
  if (mode == "hold") return hold(arg);
  if (mode == "put" && argc > 3) return put(arg, argv[3]);
  if (mode == "forks") return forks(arg, n);
  return 2;
}
