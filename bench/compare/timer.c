/* Microsecond clock for the COBOL benchmark programs:
   CALL "KVNOW" USING BY REFERENCE WS-US (PIC S9(18) COMP-5). */
#include <time.h>

int KVNOW(long long *us) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *us = (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
  return 0;
}

/* The real-time clock in microseconds, the same in every process:
   CALL "KVWALL" USING BY REFERENCE WS-US (PIC S9(18) COMP-5). */
int KVWALL(long long *us) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *us = (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
  return 0;
}

/* Sleeps until the real-time clock reaches *us (microseconds):
   CALL "KVWAIT" USING BY REFERENCE WS-US (PIC S9(18) COMP-5). */
int KVWAIT(long long *us) {
  struct timespec ts;
  ts.tv_sec = (time_t)(*us / 1000000LL);
  ts.tv_nsec = (long)(*us % 1000000LL) * 1000L;
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, 0) != 0) {
  }
  return 0;
}
