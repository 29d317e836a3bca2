/* The test programs' view of the file system of a path: with
 * KALVOIO_TEST_FS_TYPE set (the statfs(2) type number, in hex), statfs()
 * answers that type, as an NFS or CIFS mount would, while the files stay
 * on this machine's disk: for every path, or with KALVOIO_TEST_FS_PATH set
 * only for those that lie below it once their links are followed. Linked
 * into a test program, this statfs() comes before libc's, for the engine
 * in the program and in the library it loads; without the variable it is
 * libc's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

int statfs(const char *path, struct statfs *buf) {
  static int (*real)(const char *, struct statfs *);
  const char *type = getenv("KALVOIO_TEST_FS_TYPE");
  const char *below = getenv("KALVOIO_TEST_FS_PATH");
  char resolved[PATH_MAX];
  int rc;
  if (!real)
    real = (int (*)(const char *, struct statfs *))dlsym(RTLD_NEXT, "statfs");
  rc = real(path, buf);
  if (rc != 0 || !type || !*type) return rc;
  if (below && *below &&
      (!realpath(path, resolved) || strncmp(resolved, below, strlen(below)) != 0))
    return rc;
  buf->f_type = (__fsword_t)strtoul(type, NULL, 16);
  return rc;
}
