/* The POSIX names that the kalvoio command uses, for its Windows build
 * (mingw-w64), forced into each of its sources by tools/kalvoio.cmake.
 * Only names with the same meaning on Windows are given here; what differs
 * (loading the library, signals, replacing a file) is written out where it
 * is used. */
#ifndef KALVOIO_TOOLS_TOOL_COMPAT_H_
#define KALVOIO_TOOLS_TOOL_COMPAT_H_
#ifdef _WIN32

/* mingw-w64's own printf family (with %zu and %llu), as its C++ library
 * chooses too; set before the first C header decides it. */
#ifndef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 1
#endif

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Every file the command opens with the C run-time's open() carries
 * O_CLOEXEC: on Windows that open is also binary (no line-end
 * translation, no end at a ^Z byte) and not inherited by child
 * processes. */
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)
#endif

/* The local time of `t`, thread-safe (localtime_s takes its arguments the
 * other way round). */
static inline struct tm *localtime_r(const time_t *t, struct tm *out) {
  return localtime_s(out, t) == 0 ? out : NULL;
}

/* Writes of a file to the disk before it is put in place. */
static inline int fsync(int fd) { return _commit(fd); }

/* The command's settings for the library it loads (`--storage`): the C
 * run-time's _putenv_s also sets the process's own environment, where the
 * library reads it. */
static inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

#endif /* _WIN32 */
#endif /* KALVOIO_TOOLS_TOOL_COMPAT_H_ */
