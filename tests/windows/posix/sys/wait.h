/* waitpid for the Windows cross build of the tests (posix_compat.h). The
 * wait status is encoded as on Linux: exit code << 8, or the signal of a
 * process that kill() ended. */
#ifndef KALVOIO_TESTS_SYS_WAIT_H_
#define KALVOIO_TESTS_SYS_WAIT_H_

#include "../posix_compat.h"

#define WNOHANG 1
#define WIFEXITED(s) (((s)&0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s)&0x7f) != 0)
#define WTERMSIG(s) ((s)&0x7f)

static inline pid_t waitpid(pid_t pid, int *status, int options) {
  HANDLE h = (HANDLE)(intptr_t)pid;
  DWORD code = 0;
  DWORD r = WaitForSingleObject(h, (options & WNOHANG) ? 0 : INFINITE);
  if (r == WAIT_TIMEOUT) return 0;
  if (r != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) {
    errno = ECHILD;
    return -1;
  }
  CloseHandle(h);
  if (status) {
    if ((code & 0xffff0000u) == KALVOIO_KILLED_CODE) {
      *status = (int)(code & 0x7f);
    } else if (code >= 0xC0000000u) {
      *status = SIGSEGV; /* an exception ended it */
    } else {
      *status = (int)((code & 0xff) << 8);
    }
  }
  return pid;
}

#endif /* KALVOIO_TESTS_SYS_WAIT_H_ */
