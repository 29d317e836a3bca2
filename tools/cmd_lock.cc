// kalvoio lock FILE KEY: holds a record lock, for operators who want to
// see how the application waits for one, and for tests.
#ifndef _WIN32
#include <poll.h>
#endif
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

const char kHelp[] =
    "usage: kalvoio lock FILE KEY [--seconds N] [--hex]\n"
    "\n"
    "Locks the record whose prime key is KEY (text, padded with spaces to\n"
    "the key's length; with --hex, hexadecimal bytes, padded the same way)\n"
    "through an input-output open with manual locking, as the application\n"
    "does before it changes a record. Once the lock is held, prints exactly\n"
    "'locked' on its own line on standard output. Holds it for N seconds,\n"
    "or without --seconds until standard input closes; SIGTERM or SIGINT\n"
    "end the hold early. Then releases the lock and exits 0; when the lock\n"
    "was lost during the hold (the storage's connection ended, so that\n"
    "another program could take it), says so and exits 1. A record\n"
    "locked by another open is waited for.\n"
#ifdef _WIN32
    "On Windows Ctrl-C ends a hold without --seconds by ending the command\n"
    "(the system releases its lock with it).\n"
#endif
    ;

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

#ifdef _WIN32
// Waits until `seconds` pass (Ctrl-C ends the wait early) or, with
// `seconds` < 0, until standard input closes.
void hold(int64_t seconds) {
  if (seconds < 0) {
    char buf[256];
    while (::_read(0, buf, sizeof buf) > 0) {
    }
    return;
  }
  const int64_t end_ms = monotonic_ms() + seconds * 1000;
  for (int64_t left = end_ms - monotonic_ms(); left > 0 && !g_stop;
       left = end_ms - monotonic_ms())
    std::this_thread::sleep_for(
        std::chrono::milliseconds(left < 100 ? left : 100));
}
#else

// Waits until `seconds` pass (< 0: until standard input closes) or a
// termination signal arrives. The signals are blocked except inside
// ppoll, so one that comes at any moment ends the wait.
void hold(int64_t seconds, const sigset_t& waiting_mask) {
  const int64_t end_ms = seconds >= 0 ? monotonic_ms() + seconds * 1000 : 0;
  bool watch_stdin = seconds < 0;
  while (!g_stop) {
    struct timespec ts, *timeout = nullptr;
    if (seconds >= 0) {
      int64_t left = end_ms - monotonic_ms();
      if (left <= 0) return;
      ts.tv_sec = left / 1000;
      ts.tv_nsec = (left % 1000) * 1000000;
      timeout = &ts;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int n = ::ppoll(&p, watch_stdin ? 1 : 0, timeout, &waiting_mask);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && watch_stdin) {
      char buf[256];
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}
#endif

}  // namespace

int cmd_lock(int argc, char** argv) {
  const char* cmd = "lock";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"seconds", true}, {"hex", false}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kHelp);
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects FILE and KEY");
  int64_t seconds = -1;
  if (const std::string* v = args.value("seconds")) {
    uint64_t n = 0;
    if (!parse_number(*v, 0, 100000000, &n))
      return usage_error(cmd, "--seconds wants a number of seconds");
    seconds = static_cast<int64_t>(n);
  }
  std::string key = args.positional()[1];
  if (args.has("hex") && !parse_hex(args.positional()[1], &key))
    return usage_error(cmd, "KEY with --hex wants pairs of hexadecimal digits");

  Target t;
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;
  const engine::KeyDef& pk = t.def.keys[0];
  if (key.empty() || key.size() > pk.length)
    return usage_error(cmd, "KEY must have 1-%u characters", pk.length);

  File f;
  Status s = open_target(f, t, OpenMode::kInputOutput, LockMode::kManual);
  if (!s.ok())
    return fail(cmd, "%s: %s", t.path.c_str(), open_failure(s).c_str());
  std::string record(t.def.record_length, ' ');
  std::memcpy(record.data() + pk.offset, key.data(), key.size());
  s = f.read(0, record.data(), true);
  if (s == engine::kRecordLocked) {
    std::fprintf(stderr,
                 "kalvoio lock: the record is locked by another open; "
                 "waiting\n");
    f.set_retry_on_lock(true);
    s = f.read(0, record.data(), true);
  }
  if (s == engine::kNotFound)
    return fail(cmd, "%s: no record with prime key %s", t.path.c_str(),
                quoted(key.data(), key.size()).c_str());
  if (!s.ok())
    return fail(cmd, "%s: read with lock: %s", t.path.c_str(),
                open_failure(s).c_str());
#ifdef _WIN32
  if (seconds >= 0) {
    ::signal(SIGINT, on_signal);
    ::signal(SIGBREAK, on_signal);
  }
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  hold(seconds);
#else
  // From here on the signals end the hold instead of the process (before,
  // they end it at once: nothing to release). They are blocked but inside
  // the wait, so that none is lost between a test of the flag and it.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t block, waiting_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &waiting_mask);

  std::fputs("locked\n", stdout);
  std::fflush(stdout);

  hold(seconds, waiting_mask);
#endif

  Status still = f.check_locks();
  f.release_locks();
  f.close();
  if (!still.ok())
    return fail(cmd, "%s: the lock was lost during the hold: %s",
                t.path.c_str(), open_failure(still).c_str());
  return kExitOk;
}

}  // namespace kalvoio::tool
