/* What a power loss would leave of one data file, recorded as the programs
 * that change it run: definitions of the libc calls that sync a file
 * (fdatasync, fsync, msync of a map of it) that stand in for libc's in the
 * program they are linked into (power_writer), the engine and its storage
 * included, and forward to libc's (dlsym(RTLD_NEXT)).
 *
 * POWER_SHIM_DATA names the data file, POWER_SHIM_SHADOW the shadow that
 * every process changing it shares (power_shim.h lays it out): for each
 * page, the newest content that a completed sync of the file is known to
 * have put on the disk. A sync reads the range it covers before it starts
 * (what is in the file then is on the disk once the sync returns; what is
 * written while it runs may be or not), and once it returned the pages go
 * into the shadow, each only over an older sync's: the shadow holds only
 * what was synced. Pages that are written and never synced are not in it;
 * the test adds a random choice of them, as the kernel may write them back
 * on its own. A process killed in the middle leaves the shadow short of
 * its last sync at most, which it never reported.
 *
 * POWER_SHIM_CUT (a capture's number) and POWER_SHIM_CUT_DIR name an
 * instant for the power to go: the process whose sync takes that capture
 * writes the shadow as it stands (cut.shadow) and the file as the capture
 * read it (cut.file) into the directory, with the shadow held all the
 * while, so that no sync completes in between: the two are what the disk
 * and the page cache held at one instant.
 *
 * Without POWER_SHIM_DATA every call goes straight through. */
#define _GNU_SOURCE
#include "tests/power_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int state; /* 0: not yet looked, 1: recording, -1: passing through */
static dev_t data_dev;
static ino_t data_ino;
static char data_path[4096];
static int shadow_fd = -1;
static struct power_shadow* shadow;
static uint64_t cut_at;
static char cut_dir[4096];

/* The maps of the data file, for msync. */
#define MAX_MAPS 16
static struct {
  char* start;
  size_t len;
  off_t off;
} maps[MAX_MAPS];

static int recording(void) {
  if (state != 0) return state > 0;
  state = -1;
  const char* d = getenv("POWER_SHIM_DATA");
  const char* s = getenv("POWER_SHIM_SHADOW");
  if (!d || !s || strlen(d) >= sizeof data_path) return 0;
  REAL(open);
  int fd = real_open(s, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  void* p = mmap(NULL, sizeof(struct power_shadow), PROT_READ | PROT_WRITE,
                 MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return 0;
  }
  struct stat st;
  if (stat(d, &st) != 0) return 0;
  data_dev = st.st_dev;
  data_ino = st.st_ino;
  strcpy(data_path, d);
  const char* cut = getenv("POWER_SHIM_CUT");
  const char* dir = getenv("POWER_SHIM_CUT_DIR");
  if (cut && dir && strlen(dir) + 16 < sizeof cut_dir) {
    cut_at = strtoull(cut, NULL, 10);
    strcpy(cut_dir, dir);
  }
  shadow_fd = fd;
  shadow = (struct power_shadow*)p;
  state = 1;
  return 1;
}

static int is_data_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == data_dev && st.st_ino == data_ino;
}

uint64_t power_shim_seq(void) {
  return state > 0 ? __atomic_load_n(&shadow->seq, __ATOMIC_ACQUIRE) : 0;
}

/* The pages [first, first + count) of the file as they are now, and the
 * file's length; the count is cut to what the file and the shadow hold. */
struct capture {
  uint64_t seq, length, first, count;
  char* pages;
};

static void write_all(const char* name, const void* p, size_t len) {
  char path[4096 + 16];
  snprintf(path, sizeof path, "%s/%s", cut_dir, name);
  REAL(open);
  int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* b = (const char*)p;
  while (len > 0) {
    ssize_t n = write(fd, b, len);
    if (n <= 0) break;
    b += n;
    len -= (size_t)n;
  }
  close(fd);
}

static int capture(uint64_t first, uint64_t count, struct capture* c) {
  REAL(open);
  int fd = real_open(data_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return 0;
  }
  c->length = (uint64_t)st.st_size;
  uint64_t file_pages = (c->length + POWER_PAGE - 1) / POWER_PAGE;
  if (file_pages > POWER_MAX_PAGES) file_pages = POWER_MAX_PAGES;
  if (first > file_pages) first = file_pages;
  if (count > file_pages - first) count = file_pages - first;
  c->first = first;
  c->count = count;
  c->seq = __atomic_add_fetch(&shadow->seq, 1, __ATOMIC_ACQ_REL);
  const int cutting = cut_at != 0 && c->seq == cut_at;
  char* held = NULL;
  if (cutting) {
    flock(shadow_fd, LOCK_EX);
    held = (char*)malloc(sizeof(struct power_shadow));
    if (held) memcpy(held, shadow, sizeof(struct power_shadow));
  }
  c->pages = count ? (char*)calloc(count, POWER_PAGE) : NULL;
  if (count && !c->pages) {
    close(fd);
    return 0;
  }
  for (uint64_t i = 0; i < count; ++i)
    if (pread(fd, c->pages + i * POWER_PAGE, POWER_PAGE,
              (off_t)((first + i) * POWER_PAGE)) < 0)
      break;
  if (cutting) {
    /* The whole file at this instant: the captured range as read, the
     * rest read now (nothing is synced meanwhile). */
    uint64_t len = c->length;
    if (len > (uint64_t)POWER_MAX_PAGES * POWER_PAGE)
      len = (uint64_t)POWER_MAX_PAGES * POWER_PAGE;
    char* file = (char*)calloc(1, len ? len : 1);
    if (file && held) {
      if (pread(fd, file, len, 0) < 0) len = 0;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = (first + i) * POWER_PAGE;
        uint64_t n = at + POWER_PAGE <= len ? POWER_PAGE
                     : len > at             ? len - at
                                            : 0;
        memcpy(file + at, c->pages + i * POWER_PAGE, n);
      }
      write_all("cut.shadow", held, sizeof(struct power_shadow));
      write_all("cut.file", file, len);
      write_all("cut.done", "", 0);
    }
    free(file);
    free(held);
    flock(shadow_fd, LOCK_UN);
  }
  close(fd);
  return 1;
}

/* After the sync returned: the captured pages are on the disk. */
static void settle(struct capture* c) {
  flock(shadow_fd, LOCK_EX);
  for (uint64_t i = 0; i < c->count; ++i) {
    uint64_t p = c->first + i;
    if (shadow->page_seq[p] < c->seq) {
      memcpy(shadow->pages[p], c->pages + i * POWER_PAGE, POWER_PAGE);
      shadow->page_seq[p] = c->seq;
    }
  }
  if (c->length > shadow->length) shadow->length = c->length;
  __atomic_add_fetch(&shadow->syncs, 1, __ATOMIC_ACQ_REL);
  flock(shadow_fd, LOCK_UN);
  free(c->pages);
}

static int whole_file_sync(int fd, int (*real)(int)) {
  struct capture c;
  if (!recording() || !is_data_fd(fd) || !capture(0, POWER_MAX_PAGES, &c))
    return real(fd);
  int rc = real(fd);
  int saved = errno;
  if (rc == 0)
    settle(&c);
  else
    free(c.pages);
  errno = saved;
  return rc;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return whole_file_sync(fd, real_fdatasync);
}

int fsync(int fd) {
  REAL(fsync);
  return whole_file_sync(fd, real_fsync);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  REAL(mmap);
  void* p = real_mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && fd >= 0 && (flags & MAP_SHARED) && recording() &&
      is_data_fd(fd)) {
    for (int i = 0; i < MAX_MAPS; ++i) {
      if (maps[i].start == NULL) {
        maps[i].start = (char*)p;
        maps[i].len = len;
        maps[i].off = off;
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
  for (int i = 0; i < MAX_MAPS; ++i)
    if (maps[i].start == (char*)addr) maps[i].start = NULL;
  return real_munmap(addr, len);
}

int msync(void* addr, size_t len, int flags) {
  REAL(msync);
  struct capture c;
  int found = 0;
  if ((flags & MS_SYNC) && state > 0) {
    for (int i = 0; i < MAX_MAPS && !found; ++i) {
      char* s = maps[i].start;
      if (s == NULL || (char*)addr < s || (char*)addr >= s + maps[i].len)
        continue;
      uint64_t from = (uint64_t)((char*)addr - s) + (uint64_t)maps[i].off;
      uint64_t to = from + len;
      uint64_t first = from / POWER_PAGE;
      uint64_t last = (to + POWER_PAGE - 1) / POWER_PAGE;
      found = capture(first, last - first, &c);
    }
  }
  int rc = real_msync(addr, len, flags);
  int saved = errno;
  if (found) {
    if (rc == 0)
      settle(&c);
    else
      free(c.pages);
  }
  errno = saved;
  return rc;
}
