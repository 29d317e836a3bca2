/* Microsecond clock for the COBOL benchmark programs:
   CALL "KVNOW" USING BY REFERENCE WS-US (PIC S9(18) COMP-5). */
#include <time.h>

int KVNOW(long long *us) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *us = (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
  return 0;
}
