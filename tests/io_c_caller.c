/* A C caller of the library: loads libkalvoio.so, looks INSCIO up by name
 * and runs a short session (create, write, read by key, read next, close),
 * checking each outcome in the control block.
 *   io_c_caller PATH-TO-LIBKALVOIO */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*entry_fn)(char *, char *);
typedef int (*cancel_fn)(const char *);

static char control[616 + 16];
static char record[224];
static int failures;

static void call(entry_fn fn, const char *code, const char *want_rc,
                 const char *want_status) {
  memcpy(control + 46, "000", 3);
  memcpy(control + 70, code, 2);
  int result = fn(control, record);
  if (result != 0 || memcmp(control + 46, want_rc, 3) != 0 ||
      memcmp(control + 52, want_status, 2) != 0) {
    fprintf(stderr,
            "function %s: result %d, return code %.3s, status %.2s"
            " (wanted %s, %s)\n",
            code, result, control + 46, control + 52, want_rc, want_status);
    ++failures;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/kvioCXXXXXX";
  if (mkdtemp(dir) == NULL) return 2;

  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  entry_fn inscio = (entry_fn)dlsym(lib, "INSCIO");
  cancel_fn cancel = (cancel_fn)dlsym(lib, "kalvoio_cancel");
  if (inscio == NULL || cancel == NULL) {
    fprintf(stderr, "missing symbol\n");
    return 1;
  }
  /* The framework's own functions stay hidden. */
  if (dlsym(lib, "_ZN7kalvoio2io6Module4callEPcS2_") != NULL ||
      dlsym(lib, "_ZN7kalvoio2io11find_moduleEPKc") != NULL) {
    fprintf(stderr, "internal symbols are exported\n");
    ++failures;
  }

  memset(control, '.', sizeof control);
  memset(control + 320, ' ', 36);
  memcpy(control + 320, dir, strlen(dir));
  control[320 + strlen(dir)] = '/';
  control[546] = 'C';

  call(inscio, "15", "000", "00");
  memset(record, 'x', sizeof record);
  memcpy(record, "B200", 4);
  call(inscio, "40", "000", "00");
  memcpy(record, "B100", 4);
  call(inscio, "40", "000", "00");
  call(inscio, "40", "004", "22");
  if (control[546] != 'D') {
    fprintf(stderr, "state %c after write\n", control[546]);
    ++failures;
  }
  call(inscio, "90", "000", "00");

  memset(record, ' ', sizeof record);
  memcpy(record, "B200", 4);
  call(inscio, "30", "000", "00");
  if (record[4] != 'x' || control[546] != 'I') {
    fprintf(stderr, "read by key did not deliver the record\n");
    ++failures;
  }
  call(inscio, "31", "008", "10");
  memcpy(record, "B000", 4);
  call(inscio, "20", "000", "00");
  call(inscio, "31", "000", "00");
  if (memcmp(record, "B100", 4) != 0) {
    fprintf(stderr, "read next after positioning: %.4s\n", record);
    ++failures;
  }
  call(inscio, "12", "001", "00");
  call(inscio, "90", "000", "00");
  call(inscio, "90", "015", "00");
  /* Bytes past position 616 are never touched. */
  for (int i = 616; i < (int)sizeof control; ++i) {
    if (control[i] != '.') {
      fprintf(stderr, "byte %d changed\n", i + 1);
      ++failures;
      break;
    }
  }
  /* The library stays loaded until the process ends, as under the
   * application's run-time; its end of run closes what is still open. */
  if (cancel("INSCIO") != 0) ++failures;

  /* The data file and its companions, then the directory. */
  static const char *const kTails[] = {"", "-lock", "-hint"};
  for (size_t i = 0; i < sizeof kTails / sizeof kTails[0]; ++i) {
    char path[64];
    snprintf(path, sizeof path, "%s/INSCOMP.DAT%s", dir, kTails[i]);
    unlink(path);
  }
  if (rmdir(dir) != 0) {
    fprintf(stderr, "%s: left behind (not empty)\n", dir);
    ++failures;
  }
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
