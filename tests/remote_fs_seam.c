/* The test programs' view of the file system of a directory: with
 * KALVOIO_TEST_FS_TYPE set (the statfs(2) type number, in hex), every
 * statfs() answers that type, as an NFS or CIFS mount would, while the
 * files stay on this machine's disk. Linked into a test program, this
 * statfs() comes before libc's, for the engine in the program and in the
 * library it loads; without the variable it is libc's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/vfs.h>

int statfs(const char *path, struct statfs *buf) {
  static int (*real)(const char *, struct statfs *);
  const char *type = getenv("KALVOIO_TEST_FS_TYPE");
  int rc;
  if (!real)
    real = (int (*)(const char *, struct statfs *))dlsym(RTLD_NEXT, "statfs");
  rc = real(path, buf);
  if (rc == 0 && type && *type)
    buf->f_type = (__fsword_t)strtoul(type, NULL, 16);
  return rc;
}
