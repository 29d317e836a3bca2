#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/text.h"

extern char** environ;

namespace kalvoio::test_support {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int exit_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::vector<std::string> child_env(const std::vector<std::string>& extra) {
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

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// ------------------------------------------------------------------ Helper

Helper::Helper(const std::string& exe, const std::vector<std::string>& args,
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

Helper::~Helper() {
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

bool Helper::send_text(const std::string& text) {
  return to_ >= 0 && ::write(to_, text.data(), text.size()) ==
                         static_cast<ssize_t>(text.size());
}

void Helper::close_input() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
}

bool Helper::next_line(std::string* line, int wait_ms) {
  const int64_t deadline = now_ms() + wait_ms;
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (eof_ || from_ < 0) return false;
    int left = static_cast<int>(deadline - now_ms());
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

void Helper::unread_line(const std::string& line) {
  buf_.insert(0, line + "\n");
}

void Helper::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Helper::reap(bool block) {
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

int Helper::exit_code() const { return status_ < 0 ? -1 : exit_of(status_); }

// --------------------------------------------------------------- run_to_...

RunOutput run_to_files(const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       const std::string& dir, int stdin_fd, int limit_ms) {
  RunOutput r;
  const std::string out = dir + "/.out", err = dir + "/.err";
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  std::vector<std::string> a = args, e = child_env(env);
  std::vector<char*> argv = c_strings(a), envp = c_strings(e);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), flags, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), flags, 0600);
  pid_t pid;
  const int rc =
      posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.failure = "posix_spawn " + args[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  if (limit_ms <= 0) {
    status = wait_for(pid);
  } else {
    const int64_t limit = now_ms() + limit_ms;
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (now_ms() > limit) {
        ::kill(pid, SIGKILL);
        status = wait_for(pid);
        r.over_limit = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  r.exit = r.over_limit ? -1 : exit_of(status);
  r.out = slurp(out);
  r.err = slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

std::string run_reading_output(const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               bool with_stderr, int* exit,
                               std::string* failure) {
  *exit = -1;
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
  *exit = exit_of(wait_for(pid));
  return text;
}

}  // namespace kalvoio::test_support
