// The test side of the multi-process tests: helper processes (engine_peer)
// started with posix_spawn and driven through their standard input and
// output, and a scratch directory.
//
// The test processes themselves never open a data file: every open, read
// and change happens in a helper, so no process is ever started from one
// that holds storage environments or locks.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine_mp_common.h"
#include "tests/storage_under_test.h"
#include "tests/support/process.h"

extern char** environ;

namespace kalvoio::mp {

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A helper process. Replies are read with a generous limit so that a helper
// that hangs fails the test instead of stalling it; no test asserts an
// upper bound on how long anything takes.
class Peer {
 public:
  static constexpr int kReplyLimitMs = 30000;

  // `env` entries ("NAME=value") are added to (or replace those of) the
  // test's own environment. `exe`: another program than engine_peer (one
  // that starts it, as wine starts the Windows build's).
  explicit Peer(const std::vector<std::string>& args = {},
                const std::vector<std::string>& env = {},
                const std::string& exe = ENGINE_PEER_PATH)
      : helper_(exe, args, env) {
    if (helper_.pid() < 0) ADD_FAILURE() << helper_.failure();
    // A helper ends when its input closes; one that does not is ended.
    helper_.set_grace_ms(2000);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return helper_.pid(); }

  void send(const std::string& line) {
    if (!helper_.send_text(line + "\n"))
      ADD_FAILURE() << "cannot send to helper: " << line;
  }

  // The next line of output; "" (with a failure) when none came in time.
  std::string reply(int limit_ms = kReplyLimitMs) {
    std::string line;
    if (!next_line(&line, limit_ms))
      ADD_FAILURE() << "no reply from helper " << pid();
    return line;
  }
  // The next line if one comes within `wait_ms`; false at end of output.
  bool next_line(std::string* line, int wait_ms) {
    return helper_.next_line(line, wait_ms);
  }
  // True when a line is waiting or arrives within `wait_ms`; the line stays.
  bool has_output(int wait_ms) {
    std::string line;
    if (!next_line(&line, wait_ms)) return false;
    helper_.unread_line(line);
    return true;
  }
  std::string cmd(const std::string& line) {
    send(line);
    return reply();
  }
  int output_fd() const { return helper_.output_fd(); }

  void close_input() { helper_.close_input(); }
  void kill9() {
    helper_.signal(SIGKILL);
    helper_.reap(true);
  }
  // Waits for the helper to end; its wait status, or -1.
  int wait_exit() {
    helper_.reap(true);
    return helper_.status();
  }

 private:
  test_support::Helper helper_;
};

// A fresh directory, removed with everything in it at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kalvoio-mp-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    storage_test::make_directory_on_storage(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The first word of a reply: the status of the operation.
inline std::string status_of(const std::string& reply) {
  return reply.substr(0, reply.find(' '));
}

// Everything `engine_peer dump PATH` reports about an indexed file.
struct Dump {
  bool complete = false;
  long faults = -1, count = -1, altcount = -1;
  std::map<std::string, std::string> records;
  std::string error;
};

inline Dump dump_file(const std::string& path) {
  Peer p({"dump", path});
  Dump d;
  std::string line;
  while (p.next_line(&line, Peer::kReplyLimitMs)) {
    if (line.rfind("rec ", 0) == 0) {
      std::string r = line.substr(4);
      d.records[r.substr(0, kKeyLen)] = r;
    } else if (line.rfind("faults ", 0) == 0) {
      d.faults = std::stol(line.substr(7));
    } else if (line.rfind("count ", 0) == 0) {
      d.count = std::stol(line.substr(6));
    } else if (line.rfind("altcount ", 0) == 0) {
      d.altcount = std::stol(line.substr(9));
    } else if (line == "end") {
      d.complete = true;
    } else {
      d.error = line;
    }
  }
  p.wait_exit();
  return d;
}

}  // namespace kalvoio::mp
