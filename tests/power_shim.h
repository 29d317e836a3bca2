/* The shadow of a data file that power_shim.c keeps (see there): a file of
 * this layout, mapped by every process that changes the data file. */
#ifndef KALVOIO_TESTS_POWER_SHIM_H
#define KALVOIO_TESTS_POWER_SHIM_H

#include <stdint.h>

#define POWER_PAGE 4096
/* The data files of the power-loss test stay far below this. */
#define POWER_MAX_PAGES 4096

struct power_shadow {
  uint64_t seq;    /* captures taken, the newest one's number */
  uint64_t syncs;  /* syncs of the data file that completed */
  uint64_t length; /* the longest the file was when a sync began */
  uint64_t unused;
  uint64_t page_seq[POWER_MAX_PAGES]; /* capture a page is from; 0: none */
  char pages[POWER_MAX_PAGES][POWER_PAGE];
};

#ifdef __cplusplus
extern "C" {
#endif
/* The number of the newest capture (0 when the shim is not recording). */
uint64_t power_shim_seq(void);
#ifdef __cplusplus
}
#endif

#endif
