/* The definitions that fault_inject.h describes. They stand in for libc's in
 * the program they are linked into, the engine (and the storage linked into
 * it) included; every one forwards to the next definition in the lookup
 * order, found with dlsym(RTLD_NEXT). A sanitizer's own interceptors stay in
 * the chain. Everything here is for one thread: the engine uses one at a
 * time. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include "tests/fault_inject.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The path each descriptor was opened with. */
#define MAX_FDS 1024
/* Longer paths are cut to 511 characters here; calls on a descriptor are matched against the cut
   text, while open and rename match the full path they are given. */
#define MAX_PATH_KEPT 512
/* Indexed by descriptor number. An empty string, the initial state, means no path is known, and
   path_matches never accepts it. */
static char fd_paths[MAX_FDS][MAX_PATH_KEPT];

/* Maps of files, for msync. */
#define MAX_MAPS 64
/* A slot is free while start is NULL; len and path mean nothing then. */
static struct {
  char* start;
  size_t len;
  char path[MAX_PATH_KEPT];
} maps[MAX_MAPS];

/* A copy of the caller's rule, so the caller's struct need not outlive fault_arm. */
static struct fault_rule armed;
static int is_armed;
static long matched, injected;

/* Both counters restart, so nth counts from this call and not from the start of the program. */
void fault_arm(const struct fault_rule* rule) {
  armed = *rule;
  matched = injected = 0;
  is_armed = 1;
}
/* The counters stay as they are, so they can still be read until the next arming. */
void fault_disarm(void) { is_armed = 0; }
long fault_matched(void) { return matched; }
long fault_injected(void) { return injected; }

/* Takes the list apart at the commas and ors the bits together: "write,msync" gives 2 | 64 = 66.
   An empty item, as in "write,,msync", counts as an unknown name. */
unsigned fault_calls_from_names(const char* names) {
  static const struct {
    const char* name;
    unsigned bit;
  } table[] = {{"open", FAULT_OPEN},           {"write", FAULT_WRITE},
               {"writev", FAULT_WRITEV},       {"read", FAULT_READ},
               {"fsync", FAULT_FSYNC},         {"fdatasync", FAULT_FDATASYNC},
               {"msync", FAULT_MSYNC},         {"ftruncate", FAULT_FTRUNCATE},
               {"fallocate", FAULT_FALLOCATE}, {"rename", FAULT_RENAME}};
  unsigned bits = 0;
  const char* p = names;
  while (*p) {
    size_t n = strcspn(p, ",");
    unsigned bit = 0;
    /* The lengths must agree before the text is compared; strncmp over the item's length alone
       would let "write" match the entry "writev" too. */
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
      if (strlen(table[i].name) == n && strncmp(table[i].name, p, n) == 0)
        bit = table[i].bit;
    /* One unknown name voids the whole list, so a misspelt call cannot quietly leave a rule that
       covers less than was asked for. */
    if (bit == 0) return 0;
    bits |= bit;
    p += n;
    if (*p == ',') ++p;
  }
  return bits;
}

/* Real errno values are positive and the two write markers negative, which leaves 0 free to mean
   an unknown name. */
int fault_err_from_name(const char* name) {
  if (strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(name, "EDQUOT") == 0) return EDQUOT;
  if (strcmp(name, "EIO") == 0) return EIO;
  if (strcmp(name, "short") == 0) return FAULT_SHORT;
  if (strcmp(name, "zero") == 0) return FAULT_ZERO;
  return 0;
}

/* A failed open passes -1 and is ignored here. Descriptors from MAX_FDS up are not recorded, so
   calls on them never match a rule. */
static void remember_fd(int fd, const char* path) {
  if (fd < 0 || fd >= MAX_FDS) return;
  snprintf(fd_paths[fd], MAX_PATH_KEPT, "%s", path ? path : "");
}

static const char* path_of_fd(int fd) {
  return (fd >= 0 && fd < MAX_FDS) ? fd_paths[fd] : "";
}

/* With flags 0 the glob's * also matches slashes, so "*.DAT" accepts "/tmp/x/T.DAT". The test for
   an empty path comes first because "*" would match that as well. */
static int path_matches(const char* path) {
  return path[0] != '\0' && fnmatch(armed.path, path, 0) == 0;
}

/* Counts a matching call and says whether to fail it. */
static int should_fail(unsigned call, const char* path) {
  if (!is_armed || !(armed.calls & call) || !path_matches(path)) return 0;
  ++matched;
  /* The call is already counted at this point, which is what makes nth 0 a pure count. */
  if (armed.nth <= 0) return 0;
  /* With nth 3, a rule that is not persistent fails just the third match; a persistent one fails
     the third, fourth and so on. */
  if (matched == armed.nth || (armed.persistent && matched > armed.nth)) {
    ++injected;
    return 1;
  }
  return 0;
}

/* The errno of a failed call; a short or empty write of a call that cannot
 * be short (a sync, a truncation) fails with EIO. */
static int fail_errno(void) { return armed.err < 0 ? EIO : armed.err; }

/* Gives the wrapper its own static pointer, looked up on the first call and reused later. It
   expands to a declaration and an if, so it belongs at the top of a function body, not under an
   unbraced condition. */
#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* ------------------------------------------------------------------ open */

/* Fails the call when it matches: errno set, -1 returned. */
#define FAIL_IF_MATCHED(call, path) \
  do {                              \
    if (should_fail(call, path)) {  \
      errno = fail_errno();         \
      return -1;                    \
    }                               \
  } while (0)

/* The mode argument, which follows the flags only when they create. */
#define MODE_ARG(flags, mode)                                    \
  do {                                                           \
    if (((flags)&O_CREAT) || ((flags)&O_TMPFILE) == O_TMPFILE) { \
      va_list ap;                                                \
      va_start(ap, flags);                                       \
      (mode) = va_arg(ap, mode_t);                               \
      va_end(ap);                                                \
    }                                                            \
  } while (0)

/* Every open goes through openat: open(path) is openat(AT_FDCWD, path). */
static int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  REAL(openat);
  /* Comes before the real call, so a failed open neither creates nor truncates the file. The path
     is matched as passed, without resolving it against dirfd. */
  FAIL_IF_MATCHED(FAULT_OPEN, path);
  int fd = real_openat(dirfd, path, flags, mode);
  /* Overwrites whatever an earlier file left under the same descriptor number. */
  remember_fd(fd, path);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return open_at(dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

int close(int fd) {
  REAL(close);
  /* Forgets the path before the number is released; otherwise a descriptor obtained by a call not
     wrapped here could reuse the number and match the old file's rule. */
  remember_fd(fd, "");
  return real_close(fd);
}

/* ---------------------------------------------------------------- writes */

static size_t short_length(size_t len) { return len / 2; }

/* An armed write fault on `fd`: WRITE_GO (with *len perhaps shortened),
 * WRITE_NOTHING (return 0) or WRITE_FAIL (errno set, return -1). For a
 * vector, `part` receives the shortened one and *n its length. */
enum { WRITE_GO, WRITE_NOTHING, WRITE_FAIL };

static int write_fault(unsigned call, int fd, size_t* len) {
  if (!should_fail(call, path_of_fd(fd))) return WRITE_GO;
  if (armed.err == FAULT_ZERO) return WRITE_NOTHING;
  /* Half of 0 or 1 byte is 0, which would look like FAULT_ZERO, so such a short write fails with
     EIO instead. A write of 32 bytes goes on with 16. */
  if (armed.err != FAULT_SHORT || short_length(*len) == 0) {
    errno = fail_errno();
    return WRITE_FAIL;
  }
  *len = short_length(*len);
  return WRITE_GO;
}

/* Works out the shortened total first, then copies entries into part until it is used up; the
   caller's vector is never modified. Entries of 10 and 30 bytes total 40, so want is 20 and part
   becomes 10 and 10. */
static int writev_fault(int fd, const struct iovec** iov, int* n,
                        struct iovec* part) {
  size_t total = 0;
  for (int i = 0; i < *n; ++i) total += (*iov)[i].iov_len;
  size_t want = total;
  int f = write_fault(FAULT_WRITEV, fd, &want);
  /* An unchanged total means nothing was shortened, and the original vector goes to the real call. */
  if (f != WRITE_GO || want == total) return f;
  int m = 0;
  /* The bound of 64 is the size of the part arrays in writev and pwritev. */
  for (int i = 0; i < *n && want > 0 && m < 64; ++i) {
    part[m] = (*iov)[i];
    if (part[m].iov_len > want) part[m].iov_len = want;
    want -= part[m].iov_len;
    ++m;
  }
  *iov = part;
  *n = m;
  return WRITE_GO;
}

ssize_t write(int fd, const void* buf, size_t len) {
  REAL(write);
  /* len is this function's own copy, so write_fault can halve it; the real call then stores the
     first half and returns that count. */
  int f = write_fault(FAULT_WRITE, fd, &len);
  if (f != WRITE_GO) return f == WRITE_NOTHING ? 0 : -1;
  return real_write(fd, buf, len);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  REAL(pwrite);
  int f = write_fault(FAULT_WRITE, fd, &len);
  if (f != WRITE_GO) return f == WRITE_NOTHING ? 0 : -1;
  return real_pwrite(fd, buf, len, off);
}

/* Goes through pwrite above, so one call is checked and counted once. */
ssize_t pwrite64(int fd, const void* buf, size_t len, off_t off) {
  return pwrite(fd, buf, len, off);
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
  REAL(writev);
  /* Must live until the real call returns, since iov may point into it. */
  struct iovec part[64];
  int f = writev_fault(fd, &iov, &n, part);
  if (f != WRITE_GO) return f == WRITE_NOTHING ? 0 : -1;
  return real_writev(fd, iov, n);
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t off) {
  REAL(pwritev);
  struct iovec part[64];
  int f = writev_fault(fd, &iov, &n, part);
  if (f != WRITE_GO) return f == WRITE_NOTHING ? 0 : -1;
  return real_pwritev(fd, iov, n, off);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int n, off_t off) {
  return pwritev(fd, iov, n, off);
}

/* ----------------------------------------------------------------- reads */

ssize_t read(int fd, void* buf, size_t len) {
  REAL(read);
  FAIL_IF_MATCHED(FAULT_READ, path_of_fd(fd));
  return real_read(fd, buf, len);
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
  REAL(pread);
  /* Reads have no short or empty form here: with FAULT_SHORT or FAULT_ZERO armed they fail with
     EIO. */
  FAIL_IF_MATCHED(FAULT_READ, path_of_fd(fd));
  return real_pread(fd, buf, len, off);
}

ssize_t pread64(int fd, void* buf, size_t len, off_t off) {
  return pread(fd, buf, len, off);
}

/* ----------------------------------------------------------------- syncs */

int fsync(int fd) {
  REAL(fsync);
  FAIL_IF_MATCHED(FAULT_FSYNC, path_of_fd(fd));
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  FAIL_IF_MATCHED(FAULT_FDATASYNC, path_of_fd(fd));
  return real_fdatasync(fd);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  REAL(mmap);
  void* p = real_mmap(addr, len, prot, flags, fd, off);
  /* Only successful maps of a file with a known path are recorded; anonymous maps, with fd -1, are
     not. If no slot is free the map still succeeds, but msync on it matches no rule. */
  if (p != MAP_FAILED && fd >= 0 && path_of_fd(fd)[0] != '\0') {
    for (int i = 0; i < MAX_MAPS; ++i) {
      if (maps[i].start == NULL) {
        maps[i].start = (char*)p;
        maps[i].len = len;
        /* The path is copied because a map outlives the closing of its descriptor, which clears
           the entry in fd_paths. */
        snprintf(maps[i].path, MAX_PATH_KEPT, "%s", path_of_fd(fd));
        break;
      }
    }
  }
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
  REAL(munmap);
  /* Found by start address alone, whatever len is; the slot can then be used by a later mmap. */
  for (int i = 0; i < MAX_MAPS; ++i)
    if (maps[i].start == (char*)addr) maps[i].start = NULL;
  return real_munmap(addr, len);
}

int msync(void* addr, size_t len, int flags) {
  REAL(msync);
  const char* path = "";
  /* An address anywhere inside a recorded map will do, so syncing a single page in its middle
     still finds the file. */
  for (int i = 0; i < MAX_MAPS; ++i) {
    if (maps[i].start != NULL && (char*)addr >= maps[i].start &&
        (char*)addr < maps[i].start + maps[i].len)
      path = maps[i].path;
  }
  FAIL_IF_MATCHED(FAULT_MSYNC, path);
  return real_msync(addr, len, flags);
}

/* ----------------------------------------------------------------- space */

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  FAIL_IF_MATCHED(FAULT_FTRUNCATE, path_of_fd(fd));
  return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

int posix_fallocate(int fd, off_t off, off_t len) {
  REAL(posix_fallocate);
  /* posix_fallocate returns the error number itself and does not report through errno, so
     FAIL_IF_MATCHED, which returns -1, cannot serve here. */
  if (should_fail(FAULT_FALLOCATE, path_of_fd(fd))) return fail_errno();
  return real_posix_fallocate(fd, off, len);
}

int posix_fallocate64(int fd, off_t off, off_t len) {
  return posix_fallocate(fd, off, len);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
  REAL(fallocate);
  FAIL_IF_MATCHED(FAULT_FALLOCATE, path_of_fd(fd));
  return real_fallocate(fd, mode, off, len);
}

int fallocate64(int fd, int mode, off_t off, off_t len) {
  return fallocate(fd, mode, off, len);
}

/* ---------------------------------------------------------------- rename */

int rename(const char* from, const char* to) {
  REAL(rename);
  /* Either name can match, but one rename counts at most once: the source is tried only when the
     target does not fit the glob. With "*.DAT*", renaming T.DAT.new to T.DAT adds 1 to matched,
     not 2. */
  if (should_fail(FAULT_RENAME, to) ||
      (!path_matches(to) && should_fail(FAULT_RENAME, from))) {
    errno = fail_errno();
    return -1;
  }
  /* Recorded paths are not updated, so a descriptor still open on the file goes on matching by the
     name it was opened with. */
  return real_rename(from, to);
}
