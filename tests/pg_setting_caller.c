/* One call of the library with the storage its environment names
 * (KALVOIO_STORAGE): loads libkalvoio.so, reads the customer record with
 * CUSTIO "30" in DIR and prints the outcome ("RC STATUS EXT") on standard
 * output. What the library says about the storage goes to standard error.
 *   pg_setting_caller PATH-TO-LIBKALVOIO DIR */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef int (*entry_fn)(char *, char *);

int main(int argc, char **argv) {
  static char control[616 + 16];
  static char record[1120];
  if (argc != 3 || strlen(argv[2]) > 34) {
    fprintf(stderr, "usage: %s LIBRARY DIR\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  entry_fn custio = (entry_fn)dlsym(lib, "CUSTIO");
  if (custio == NULL) {
    fprintf(stderr, "missing CUSTIO\n");
    return 2;
  }
  memset(control, ' ', sizeof control);
  memcpy(control + 320, argv[2], strlen(argv[2]));
  control[320 + strlen(argv[2])] = '/';
  memcpy(control + 46, "000", 3);
  memcpy(control + 70, "30", 2);
  custio(control, record);
  printf("%.3s %.2s %.3s\n", control + 46, control + 52, control + 54);
  return 0;
}
