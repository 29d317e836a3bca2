/*
 * Runs a child program to its end and returns its exit code and all it wrote. Output goes to two
 * files in the caller's directory, not to pipes, so a child that writes much never blocks while
 * the parent only waits. The file names are fixed, so runs that overlap in time need directories
 * of their own.
 */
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

namespace kalvoio::test_support {
namespace {

// A steady clock, so setting the system time neither shortens nor stretches a limit.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An exit with 3 gives 3; a child ended by a signal gives -1.
int exit_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A signal handled by the parent can interrupt waitpid, which is then simply called again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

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
  // O_EXCL demands new files, which is why leftovers are unlinked first.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), flags, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), flags, 0600);
  pid_t pid;
  const int rc =
      posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    r.failure = "posix_spawn " + args[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  if (limit_ms <= 0) {
    status = wait_for(pid);
  } else {
    const int64_t limit = now_ms() + limit_ms;
    for (;;) {
      // Asked before the clock is looked at, so a child that has already ended is not reported as
      // over the limit.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (now_ms() > limit) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child, so no zombie stays behind.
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

}  // namespace kalvoio::test_support
