/* Failing the engine's operating-system calls on demand, in a test helper.
 *
 * fault_inject.c defines the libc functions through which the engine and
 * its storage reach the disk (open, pwrite, writev, pread, fdatasync, msync,
 * ftruncate, posix_fallocate, rename, ...). A program linked with it calls
 * those definitions instead of libc's; each forwards to the next definition
 * (libc's, or the sanitizer's) unless it is armed and the call matches, and
 * then fails the way a full or failing disk does.
 *
 * A call matches when its kind is among `calls` and the file it works on
 * (by the path its descriptor was opened with, or for msync the file mapped
 * there) matches the glob `path`. The `nth` matching call after arming is
 * failed, and with `persistent` every matching call after it too; nth 0
 * only counts. */
#ifndef KALVOIO_TESTS_FAULT_INJECT_H
#define KALVOIO_TESTS_FAULT_INJECT_H

#ifdef __cplusplus
extern "C" {
#endif

enum fault_call {
  FAULT_OPEN = 1u << 0,      /* open, open64, openat, __open_2, ... */
  FAULT_WRITE = 1u << 1,     /* write, pwrite, pwrite64 */
  FAULT_WRITEV = 1u << 2,    /* writev, pwritev, pwritev64 */
  FAULT_READ = 1u << 3,      /* read, pread, pread64 */
  FAULT_FSYNC = 1u << 4,     /* fsync */
  FAULT_FDATASYNC = 1u << 5, /* fdatasync */
  FAULT_MSYNC = 1u << 6,     /* msync */
  FAULT_FTRUNCATE = 1u << 7, /* ftruncate, ftruncate64 */
  FAULT_FALLOCATE = 1u << 8, /* posix_fallocate(64), fallocate(64) */
  FAULT_RENAME = 1u << 9     /* rename */
};

/* `err` for a write that stores only part of what it was given (half,
 * rounded down) and reports that count without an error. */
#define FAULT_SHORT (-1)
/* `err` for a write that stores nothing and reports 0 without an error. */
#define FAULT_ZERO (-2)

struct fault_rule {
  unsigned calls; /* fault_call bits */
  char path[256]; /* fnmatch glob on the file's path */
  long nth;       /* 1-based; 0: count only */
  int persistent; /* fail every matching call from the nth on */
  int err;        /* errno to fail with, or FAULT_SHORT */
};

void fault_arm(const struct fault_rule* rule);
void fault_disarm(void);
/* Matching calls since arming, and how many of them were failed. */
long fault_matched(void);
long fault_injected(void);
/* "pwrite,msync" -> bits; 0 when a name is unknown. */
unsigned fault_calls_from_names(const char* names);
/* "ENOSPC", "EDQUOT", "EIO", "short", "zero" -> err; 0 when unknown. */
int fault_err_from_name(const char* name);

#ifdef __cplusplus
}
#endif

#endif
