// Helper processes for the tests and benchmarks: the environment a child
// gets, a helper driven through its standard input and output (in this
// header, so that the Windows build of the tests compiles it with its
// POSIX layer, tests/windows/posix/), and a program run to its end with
// what it printed kept: through a pipe (here too), or in files
// (run_to_files(), support.cmake's library, POSIX only).
//
// Nothing here opens a data file: a process is started only from one that
// holds no storage environment or lock (the tests and benchmarks that use
// this do their opens in the helpers).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kalvoio::test_support {

// The environment of a child: ours, with `extra` on top: "NAME=value"
// replaces a variable of the same name, "NAME" alone leaves it out.
inline std::vector<std::string> child_env(
    const std::vector<std::string>& extra = {});

// The char* array (ending in nullptr) that exec wants, pointing into `v`.
inline std::vector<char*> c_strings(std::vector<std::string>& v);

// A helper process, its standard input and output on pipes (standard
// error goes to ours). A helper that cannot be started has pid() -1 and
// says why in failure(); reads from it then find nothing.
class Helper {
 public:
  // `exe` is started with `args` after its name and child_env(`env`).
  Helper(const std::string& exe, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {});
  // Closes its input; a helper still running after `grace_ms` is killed.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& failure() const { return failure_; }
  int output_fd() const { return from_; }

  // Writes `text` to its standard input; false when it could not.
  bool send_text(const std::string& text);
  void close_input();
  // The next line of its output, without the newline, if one comes within
  // `wait_ms`; false at the end of its output or when the time ran out.
  bool next_line(std::string* line, int wait_ms);
  // Puts `line` back in front of what comes next.
  void unread_line(const std::string& line);

  void signal(int sig);
  // Whether it has ended (waiting for it when `block`); its wait status is
  // then in status().
  bool reap(bool block);
  // The wait status once reap() saw it end; -1 before.
  int status() const { return status_; }
  // Its exit code once ended, -1 when it did not exit normally.
  int exit_code() const;

  // How long the destructor gives a helper to end after its input closed
  // before it kills it.
  void set_grace_ms(int ms) { grace_ms_ = ms; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
  int grace_ms_ = 0;
  std::string buf_;
  bool eof_ = false;
  std::string failure_;
};

// What a program run to its end printed and how it ended.
struct RunOutput {
  int exit = -1;  // its exit code; -1 killed, not started or over its limit
  std::string out, err;
  std::string failure;      // why it could not be started, or "" when it was
  bool over_limit = false;  // killed because it ran longer than allowed
};

// Runs `args` (args[0] the program) with child_env(`env`), standard input
// from `stdin_fd` (or /dev/null when -1), its standard output and error
// kept in files of the directory `dir` that are removed afterwards.
// `limit_ms` > 0: a program still running then is killed.
RunOutput run_to_files(const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       const std::string& dir, int stdin_fd = -1,
                       int limit_ms = 0);

// Runs `args` (args[0] the program) with child_env(`env`) and returns what
// it wrote to its standard output (and its standard error too when
// `with_stderr`), read through a pipe; *status gets its wait status (-1
// when it could not be started) and *failure (when given) why it could not
// be started.
inline std::string run_reading_output(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      bool with_stderr, int* status,
                                      std::string* failure = nullptr);

// ------------------------------------------------------ the header's part

inline int64_t support_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::vector<std::string> child_env(
    const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    for (const std::string& x : extra) {
      // "NAME=value" replaces NAME; "NAME" alone drops it.
      const std::string name = x.substr(0, x.find('=')) + "=";
      replaced |= v.compare(0, name.size(), name) == 0;
    }
    if (!replaced) env.push_back(v);
  }
  for (const std::string& x : extra)
    if (x.find('=') != std::string::npos) env.push_back(x);
  return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// ------------------------------------------------------------------ Helper

inline Helper::Helper(const std::string& exe,
                      const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> a{exe};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> e = child_env(env);
  std::vector<char*> argv = c_strings(a), envp = c_strings(e);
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
    pid_ = -1;
    failure_ = "posix_spawn " + exe + ": " + std::strerror(rc);
  }
}

inline Helper::~Helper() {
  close_input();
  if (pid_ > 0) {
    for (int waited = 0; waited < grace_ms_ && !reap(false); waited += 10)
      ::usleep(10000);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  if (from_ >= 0) ::close(from_);
}

inline bool Helper::send_text(const std::string& text) {
  return to_ >= 0 && ::write(to_, text.data(), text.size()) ==
                         static_cast<ssize_t>(text.size());
}

inline void Helper::close_input() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
}

inline bool Helper::next_line(std::string* line, int wait_ms) {
  const int64_t deadline = support_now_ms() + wait_ms;
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (eof_ || from_ < 0) return false;
    int left = static_cast<int>(deadline - support_now_ms());
    if (left < 0) left = 0;
    pollfd p{from_, POLLIN, 0};
    const int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(from_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<size_t>(got));
  }
}

inline void Helper::unread_line(const std::string& line) {
  buf_.insert(0, line + "\n");
}

inline void Helper::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

inline bool Helper::reap(bool block) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return true;
  }
  return false;
}

inline int Helper::exit_code() const {
  return status_ < 0 || !WIFEXITED(status_) ? -1 : WEXITSTATUS(status_);
}

inline std::string run_reading_output(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      bool with_stderr, int* status,
                                      std::string* failure) {
  *status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (failure) *failure = std::string("pipe: ") + std::strerror(errno);
    return "";
  }
  std::vector<std::string> a = args, e = child_env(env);
  std::vector<char*> argv = c_strings(a), envp = c_strings(e);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) {
    if (failure) *failure = "posix_spawn " + args[0] + ": " + std::strerror(rc);
    return text;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  *status = st;
  return text;
}

}  // namespace kalvoio::test_support
