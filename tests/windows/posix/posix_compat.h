/* The few POSIX calls that the test programs use, for their cross build
 * with mingw-w64 (the Windows target's tests run under wine). Forced into
 * every test program of tests/ by cmake/windows.cmake, together with the
 * headers beside it (spawn.h, sys/wait.h, poll.h); nothing of the library
 * itself uses them.
 *
 * Process ids are the processes' handles. A process ended by kill() reports
 * a wait status "killed by the signal", as on POSIX. */
#ifndef KALVOIO_TESTS_POSIX_COMPAT_H_
#define KALVOIO_TESTS_POSIX_COMPAT_H_
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>
#include <windows.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

/* The environment of the process, as POSIX names it. */
#ifndef environ
#define environ (*__p__environ())
#endif

/* Pipes are never inherited by themselves: a spawned process gets exactly
 * the ends that its file actions name. */
static inline int pipe2(int fds[2], int flags) {
  (void)flags;
  return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
}
static inline int pipe(int fds[2]) { return pipe2(fds, 0); }

static inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
static inline int unsetenv(const char *name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

static inline char *mkdtemp(char *tmpl) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t n = strlen(tmpl);
  unsigned long seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
  int attempt;
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return NULL;
  }
  for (attempt = 0; attempt < 1000; attempt++) {
    unsigned long v = seed + (unsigned long)attempt * 7919u;
    int i;
    for (i = 0; i < 6; i++) {
      tmpl[n - 6 + i] = letters[v % 36];
      v /= 36;
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return NULL;
  }
  return NULL;
}

/* Standard input and output carry bytes, as on POSIX: a helper's "\n"
 * reaches the test as "\n". */
__attribute__((constructor)) static void kalvoio_binary_stdio(void) {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

/* Windows has no user ids. The tests run under wine as the machine's user,
 * root here; permission bits, which bind nobody on Windows, then bind
 * nobody either, and the tests that need them skip as they do for root. */
static inline int geteuid(void) { return 0; }
static inline int getuid(void) { return 0; }

#ifndef SIGKILL
#define SIGKILL 9
#endif

/* kill(): only ending a process (any signal but 0) and asking whether it
 * still runs (0). The exit code carries the signal for waitpid(). */
#define KALVOIO_KILLED_CODE 0x4B1D0000u
static inline int kill(pid_t pid, int sig) {
  HANDLE h = (HANDLE)(intptr_t)pid;
  if (sig == 0) {
    DWORD code;
    return GetExitCodeProcess(h, &code) && code == STILL_ACTIVE ? 0 : -1;
  }
  return TerminateProcess(h, KALVOIO_KILLED_CODE | (unsigned)sig) ? 0 : -1;
}

#endif /* _WIN32 */
#endif /* KALVOIO_TESTS_POSIX_COMPAT_H_ */
