/* A program built against an installed kalvoio: kalvoio.h from the
 * installed include directory, linked with -lkalvoio (pkg-config or
 * find_package). It creates the insurance company file in a fresh
 * directory through INSCIO, writes two records, reads one back by key and
 * checks every outcome in the control block.
 *   caller [DIR]   (default: a new directory under $TMPDIR or /tmp) */
#include <kalvoio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char control[616];
static char record[224];
static int failures;

static void call(const char *code, const char *want_rc, const char *want_status,
                 const char *what) {
  memcpy(control + 46, "000", 3);
  memcpy(control + 70, code, 2);
  INSCIO(control, record);
  if (memcmp(control + 46, want_rc, 3) != 0 ||
      memcmp(control + 52, want_status, 2) != 0) {
    fprintf(stderr, "%s: return code %.3s, status %.2s (wanted %s, %s)\n", what,
            control + 46, control + 52, want_rc, want_status);
    ++failures;
  }
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char dir[256];
  snprintf(dir, sizeof dir, "%s/kvinstXXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (strlen(dir) > 34 || mkdtemp(dir) == NULL) {
    fprintf(stderr, "no scratch directory of at most 35 characters\n");
    return 2;
  }

  memset(control, ' ', sizeof control);
  memcpy(control + 320, dir, strlen(dir));
  control[320 + strlen(dir)] = '/';
  control[546] = 'C';

  call("15", "000", "00", "create");
  memset(record, ' ', sizeof record);
  memcpy(record, "B200", 4);
  memcpy(record + 4, "second company", 14);
  call("40", "000", "00", "write B200");
  memset(record + 4, ' ', sizeof record - 4);
  memcpy(record, "B100", 4);
  memcpy(record + 4, "first company", 13);
  call("40", "000", "00", "write B100");
  call("40", "004", "22", "write B100 again");
  call("90", "000", "00", "close");

  memset(record, ' ', sizeof record);
  memcpy(record, "B200", 4);
  call("30", "000", "00", "read B200");
  if (memcmp(record + 4, "second company", 14) != 0) {
    fprintf(stderr, "read B200 delivered \"%.20s\"\n", record);
    ++failures;
  }
  call("90", "000", "00", "close");
  if (kalvoio_cancel("INSCIO") != 0) {
    fprintf(stderr, "kalvoio_cancel(\"INSCIO\") refused\n");
    ++failures;
  }

  char path[300];
  snprintf(path, sizeof path, "%s/INSCOMP.DAT", dir);
  if (access(path, F_OK) != 0) {
    fprintf(stderr, "%s was not created\n", path);
    ++failures;
  }
  unlink(path);
  snprintf(path, sizeof path, "%s/INSCOMP.DAT-lock", dir);
  unlink(path);
  snprintf(path, sizeof path, "%s/INSCOMP.DAT-hint", dir);
  unlink(path);
  if (rmdir(dir) != 0) {
    fprintf(stderr, "%s holds more than the file and its companions\n", dir);
    ++failures;
  }
  if (failures) return 1;
  puts("caller: done");
  return 0;
}
