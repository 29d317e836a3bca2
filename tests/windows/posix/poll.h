/* poll for the Windows cross build of the tests (posix_compat.h): pipes
 * only, looked at with PeekNamedPipe between short sleeps. */
#ifndef KALVOIO_TESTS_POLL_H_
#define KALVOIO_TESTS_POLL_H_

#include "posix_compat.h"

#define POLLIN 0x001
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#define POLLNVAL 0x020

typedef unsigned long nfds_t;
struct pollfd {
  int fd;
  short events;
  short revents;
};

static inline int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  /* For a negative timeout this value is never consulted, because the check below needs timeout_ms
     >= 0; such a call loops until a descriptor is ready. */
  ULONGLONG deadline = GetTickCount64() + (timeout_ms < 0 ? 0 : timeout_ms);
  DWORD pause = 1;
  for (;;) {
    int ready = 0;
    nfds_t i;
    for (i = 0; i < n; i++) {
      HANDLE h = (HANDLE)_get_osfhandle(fds[i].fd);
      DWORD avail = 0;
      fds[i].revents = 0;
      if (h == INVALID_HANDLE_VALUE) {
        fds[i].revents = POLLNVAL;
      } else if (!PeekNamedPipe(h, NULL, 0, NULL, &avail, NULL)) {
        fds[i].revents = POLLHUP; /* the writer has gone */
      } else if (avail > 0 && (fds[i].events & POLLIN)) {
        fds[i].revents = POLLIN;
      } else if (fds[i].events & POLLOUT) {
        fds[i].revents = POLLOUT;
      }
      /* Errors and hangups count as ready even when not asked for in events, so a closed pipe ends
         the wait. */
      if (fds[i].revents) ready++;
    }
    if (ready > 0) return ready;
    /* Tested after the scan, so a timeout of 0 still looks at every descriptor once and never
       sleeps. */
    if (timeout_ms >= 0 && GetTickCount64() >= deadline) return 0;
    Sleep(pause);
    /* The pauses run 1, 2, 4, 8, 16 ms and then stay at 16. */
    if (pause < 10) pause *= 2;
  }
}

#endif /* KALVOIO_TESTS_POLL_H_ */
