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
                const std::string& exe = ENGINE_PEER_PATH) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      bool replaced = false;
      for (const auto& o : env)
        if (v.compare(0, v.find('=') + 1, o, 0, o.find('=') + 1) == 0)
          replaced = true;
      if (!replaced) env_s.push_back(v);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc =
        posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~Peer() {
    close_input();
    if (pid_ > 0) {
      // A helper ends when its input closes; one that does not is ended.
      for (int i = 0; i < 200 && !reap(false); ++i) usleep(10000);
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (to_ < 0 || ::write(to_, l.data(), l.size()) != ssize_t(l.size()))
      ADD_FAILURE() << "cannot send to helper: " << line;
  }

  // The next line of output; "" (with a failure) when none came in time.
  std::string reply(int limit_ms = kReplyLimitMs) {
    std::string line;
    if (!next_line(&line, limit_ms))
      ADD_FAILURE() << "no reply from helper " << pid_;
    return line;
  }
  // The next line if one comes within `wait_ms`; false at end of output.
  bool next_line(std::string* line, int wait_ms) {
    int64_t deadline = now_ms() + wait_ms;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (eof_) return false;
      int left = static_cast<int>(deadline - now_ms());
      if (left < 0) left = 0;
      pollfd p{from_, POLLIN, 0};
      int n = poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char chunk[65536];
      ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(got));
      }
    }
  }
  // True when a line is waiting or arrives within `wait_ms`; the line stays.
  bool has_output(int wait_ms) {
    std::string line;
    if (!next_line(&line, wait_ms)) return false;
    buf_.insert(0, line + "\n");
    return true;
  }
  std::string cmd(const std::string& line) {
    send(line);
    return reply();
  }
  int output_fd() const { return from_; }

  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  void kill9() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap(true);
  }
  // Waits for the helper to end; its wait status, or -1.
  int wait_exit() {
    reap(true);
    return status_;
  }

 private:
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
  std::string buf_;
  bool eof_ = false;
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
