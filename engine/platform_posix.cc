// POSIX implementation of the platform layer. Byte-range locks are
// open-file-description locks (F_OFD_*): they belong to one open() of the
// file, so two opens in one process conflict, closing another descriptor of
// the same file releases nothing, and the kernel drops them when the
// process dies.
//
// Map of this file:
//   errors and locks    map_errno, set_lock (F_OFD_SETLK/SETLKW)
//   files               probe, open/close, positional reads and writes,
//                       size, sync, identity, reserve, companions, the
//                       directory's sync, replacement, final path
//   who holds a file    /proc's lock list (locks_held_on), process facts
//   directories         listing, removal, names, ownership, handles on a
//                       directory and the files made relative to them
//   byte-range locks    try/wait/unlock/conflicts, process-wide locks
//   shared maps, misc   map_shared, fork, environment, current directory
//   other file systems  mount types, network shares
//   time                process id, sleep, the monotonic clock
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform.h"

namespace kalvoio::engine::platform {
namespace {

Err map_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return Err::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Err::kNoAccess;
    case EISDIR:
      return Err::kIsDirectory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Err::kNoSpace;
    case ELOOP:
      return Err::kIsLink;
    case EEXIST:
      return Err::kExists;
    case ENOMEM:
      return Err::kNoResource;
    default:
      return Err::kOther;
  }
}

// Carries out one fcntl lock request for try_lock, wait_lock and unlock. On false errno is still
// set, and wait_lock reads it. A `len` of 0 would mean up to the end of the file, however far it
// grows.
bool set_lock(int fd, int cmd, short type, uint64_t offset, uint64_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;  // required by F_OFD_*
  for (;;) {
    if (fcntl(fd, cmd, &fl) == 0) return true;
    // An interrupted request that does not wait is simply repeated. An interrupted F_OFD_SETLKW
    // goes back to wait_lock, which has its own loop for EINTR.
    if (errno == EINTR && cmd != F_OFD_SETLKW) continue;
    return false;
  }
}

// open(2), again when a signal interrupts it; -1 with *err set on failure.
int open_retrying(const char* path, int flags, Err* err) {
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // Success leaves *err alone: the callers set kNone once their own checks of the opened file have
  // passed.
  if (fd < 0 && err) *err = map_errno(errno);
  return fd;
}

}  // namespace

// Follows symbolic links, unlike probe_companion, so a link to a regular file is kFile and a
// dangling link is kMissing. *size is set for whatever exists, even when the answer is not kFile.
PathKind probe(const char* path, uint64_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return (errno == EACCES) ? PathKind::kNoAccess : PathKind::kMissing;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (!S_ISREG(st.st_mode)) return PathKind::kOther;
  // access() tests the real user and group ids, whereas open() goes by the effective ones.
  if (access(path, R_OK) != 0) return PathKind::kNoAccess;
  return PathKind::kFile;
}

Handle open_file(const char* path, bool write, bool create, Err* err) {
  const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = open_retrying(path, flags, err);
  if (fd < 0 && create && errno == ENOENT) {
    // Made new, never through a link planted under the name (one that
    // leads nowhere yet would have the file made wherever it points).
    fd = open_retrying(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, err);
    if (fd < 0 && errno == EEXIST) {
      // Made by another process meanwhile: opened as it is, unless the
      // name is a link to nothing.
      fd = open_retrying(path, flags, err);
      if (fd < 0 && errno == ENOENT && err) *err = Err::kIsLink;
    }
  }
  if (fd < 0) return kInvalidHandle;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (err) *err = Err::kIsDirectory;
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return fd;
}

void close_file(Handle h) {
  if (h >= 0) ::close(h);
}

// A count below `len` means the file ended: reading 64 bytes at offset 80 of a 100-byte file
// returns 20. An error after a partial read returns -1, and the bytes read so far are not
// reported.
int64_t read_at(Handle h, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n =
        pread(h, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// pwrite may store less than asked, so the loop goes on behind what is done: if 3000 of 4096 bytes
// were stored, the next call writes 1096 at offset + 3000. After a failure the first part may
// already be in the file.
bool write_at(Handle h, const void* buf, size_t len, uint64_t offset,
              Err* err) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n =
        pwrite(h, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = map_errno(errno);
      return false;
    }
    if (n == 0) {
      // Nothing stored and no reason given: trying again would not end.
      if (err) *err = Err::kOther;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool file_size(Handle h, uint64_t* size) {
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool sync_file(Handle h, Err* err) {
  // fdatasync flushes the data and the metadata needed to read it back, such as a new length, but
  // may leave out timestamps.
  while (fdatasync(h) != 0) {
    if (errno != EINTR) {
      if (err) *err = map_errno(errno);
      return false;
    }
  }
  return true;
}

bool file_identity(Handle h, uint64_t* dev, uint64_t* ino) {
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool reserve(Handle h, uint64_t length, Err* err) {
  int rc;
  do {
    // posix_fallocate returns its error code and does not set errno, so both the retry and the
    // mapping must use rc.
    rc = posix_fallocate(h, 0, static_cast<off_t>(length));
  } while (rc == EINTR);
  if (rc == 0 || rc == EINVAL || rc == EOPNOTSUPP || rc == ENODEV) return true;
  if (err) *err = map_errno(rc);
  return false;
}

bool read_only_media(const char* path) {
  struct statvfs st;
  return statvfs(path, &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

// The value true makes hint_attach call companion_publish before it uses a hint. A namespace-level
// const is local to its file by default; the extern declaration in platform.h is what lets other
// files link to this one.
const bool kCompanionsReplaceableInUse = true;

// lstat looks at the link itself. Failures other than ENOENT give kOther, so a name that could not
// be examined is not mistaken for a free one.
CompanionKind probe_companion(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return errno == ENOENT ? CompanionKind::kMissing : CompanionKind::kOther;
  return S_ISREG(st.st_mode) ? CompanionKind::kFile : CompanionKind::kOther;
}

// O_NOFOLLOW guards only the last part of the path; links among the directories above it are still
// followed. The type is checked on the open descriptor, so the name cannot be switched between
// check and use.
Handle open_companion(const char* path, bool create, Err* err) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = open_retrying(path, flags, err);
  if (fd < 0) return kInvalidHandle;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Not a file where a companion belongs (a device, a pipe): refused as
    // a link is.
    if (err) *err = S_ISDIR(st.st_mode) ? Err::kIsDirectory : Err::kIsLink;
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return fd;
}

bool sync_directory_of(const char* path) {
  char dir[PATH_MAX];
  size_t n = strlen(path);
  // The buffer must also hold the terminating null, so a path of exactly PATH_MAX characters is
  // refused.
  if (n >= sizeof dir) return false;
  memcpy(dir, path, n + 1);
  char* slash = strrchr(dir, '/');
  // The directory is what stands before the last slash: "a/b" gives "a", "/b" gives "/", and a
  // bare "b" gives ".".
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  // A file system that cannot sync a directory (EINVAL) keeps its entries
  // some other way; that is no failure.
  if (!ok && e == EINVAL) ok = true;
  ::close(fd);
  // close() may change errno, and atomic_replace maps it after a false return, so the value from
  // fsync is put back.
  errno = e;
  return ok;
}

// rename works only within one file system; across two it fails with EXDEV, which arrives as
// kOther.
bool atomic_replace(const char* from, const char* to, Err* err) {
  if (rename(from, to) != 0) {
    if (err) *err = map_errno(errno);
    return false;
  }
  // Make the rename itself durable: sync the directory that holds `to`.
  // Until that succeeds a crash may bring the old file back.
  if (!sync_directory_of(to)) {
    if (err) *err = map_errno(errno);
    return false;
  }
  return true;
}

bool final_path(const char* path, char* out, size_t len) {
  char buf[PATH_MAX];
  if (realpath(path, buf) == nullptr) return false;
  size_t n = strlen(buf);
  // `len` counts the terminating null: a path of 10 characters needs 11 bytes.
  if (n >= len) return false;
  memcpy(out, buf, n + 1);
  return true;
}

bool is_path_separator(char c) { return c == '/'; }

namespace {

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The text of a small file of /proc ("" when it cannot be read).
std::string proc_text(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

bool locks_held_on(const char* path, std::vector<ListedLock>* out) {
  out->clear();
  struct stat target;
  if (::stat(path, &target) != 0) return false;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return false;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  while (struct dirent* p = ::readdir(procs)) {
    if (!all_digits(p->d_name)) continue;
    const uint32_t pid =
        static_cast<uint32_t>(std::strtoul(p->d_name, nullptr, 10));
    if (pid == self) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look into
    while (struct dirent* d = ::readdir(fds)) {
      if (!all_digits(d->d_name)) continue;
      struct stat st;
      if (::stat((base + "/fd/" + d->d_name).c_str(), &st) != 0 ||
          st.st_dev != target.st_dev || st.st_ino != target.st_ino)
        continue;
      // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 FIRST LAST" per lock
      // of this open.
      const std::string info = proc_text(base + "/fdinfo/" + d->d_name);
      size_t at = 0;
      while ((at = info.find("lock:", at)) != std::string::npos) {
        size_t end = info.find('\n', at);
        if (end == std::string::npos) end = info.size();
        char kind[16] = {}, access[16] = {}, rw[16] = {}, dev[64] = {};
        long long owner = 0;
        unsigned long long first = 0;
        char last[32] = {};
        const std::string line = info.substr(at, end - at);
        if (std::sscanf(line.c_str(),
                        "lock: %*d: %15s %15s %15s %lld %63s %llu %31s", kind,
                        access, rw, &owner, dev, &first, last) == 7) {
          ListedLock l;
          l.pid = pid;
          l.descriptor = std::atoi(d->d_name);
          l.first = first;
          l.last = std::strcmp(last, "EOF") == 0
                       ? UINT64_MAX
                       : std::strtoull(last, nullptr, 10);
          l.exclusive = std::strcmp(rw, "WRITE") == 0;
          out->push_back(l);
        }
        at = end;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return true;
}

bool process_facts(uint32_t pid, std::string* program, int64_t* started) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string comm = proc_text(base + "/comm");
  const std::string stat = proc_text(base + "/stat");
  if (comm.empty() || stat.empty()) return false;
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  *program = comm;
  // The 22nd field, after the program's name in parentheses: the start in
  // clock ticks after the system's boot (btime in /proc/stat).
  *started = 0;
  const size_t close = stat.rfind(')');
  const std::string boot = proc_text("/proc/stat");
  const size_t b = boot.find("btime ");
  if (close != std::string::npos && b != std::string::npos) {
    const char* s = stat.c_str() + close + 2;
    for (int field = 3; field < 22 && *s; ++field) {
      s = std::strchr(s, ' ');
      if (s == nullptr) break;
      ++s;
    }
    if (s != nullptr) {
      const long ticks = ::sysconf(_SC_CLK_TCK);
      const unsigned long long since_boot = std::strtoull(s, nullptr, 10);
      *started = std::strtoll(boot.c_str() + b + 6, nullptr, 10) +
                 static_cast<int64_t>(since_boot / (ticks > 0 ? ticks : 100));
    }
  }
  return true;
}

bool list_directory(const char* dir, void (*fn)(void* ctx, const char* name),
                    void* ctx) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The name lives in the directory stream's buffer and may be overwritten by the next readdir,
    // so `fn` must copy what it wants to keep.
    fn(ctx, e->d_name);
  }
  closedir(d);
  return true;
}

bool remove_file(const char* path) { return unlink(path) == 0; }

bool names_file(const char* path, Handle h) {
  struct stat by_name, open;
  return stat(path, &by_name) == 0 && fstat(h, &open) == 0 &&
         by_name.st_dev == open.st_dev && by_name.st_ino == open.st_ino;
}

bool truncate_file(Handle h, uint64_t length) {
  int rc;
  do {
    rc = ftruncate(h, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool ownership(const char* path, Ownership* out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // Drops the file type bits and keeps the permissions along with set-user-ID, set-group-ID and
  // sticky.
  out->mode = static_cast<uint32_t>(st.st_mode & 07777);
  out->uid = static_cast<uint32_t>(st.st_uid);
  out->gid = static_cast<uint32_t>(st.st_gid);
  return true;
}

void give_ownership(Handle h, const Ownership& o) {
  if (fchmod(h, static_cast<mode_t>(o.mode)) != 0) {
    // The file keeps the permissions it was made with.
  }
  if (fchown(h, static_cast<uid_t>(o.uid), static_cast<gid_t>(o.gid)) != 0) {
    // Another owner needs privileges; the file stays the caller's.
  }
}

bool open_directory(const char* path, Directory* out, Err* err) {
  const char* p = (path == nullptr || *path == '\0') ? "." : path;
  int fd;
  do {
    fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = map_errno(errno);
    return false;
  }
  close_directory(out);
  out->h = fd;
  out->path = (path == nullptr) ? "" : path;
  if (!out->path.empty() && out->path.back() != '/') out->path += '/';
  return true;
}

void close_directory(Directory* d) {
  if (d->h >= 0) ::close(d->h);
  d->h = kInvalidHandle;
  d->path.clear();
}

Handle create_new_in(const Directory& dir, const char* name, uint32_t mode,
                     Err* err) {
  int fd;
  do {
    fd = ::openat(dir.h, name,
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = map_errno(errno);
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return fd;
}

bool make_directory_in(const Directory& dir, const char* name, Err* err) {
  if (::mkdirat(dir.h, name, 0700) == 0) return true;
  if (err) *err = map_errno(errno);
  return false;
}

Handle open_existing_in(const Directory& dir, const char* name, Err* err) {
  int fd;
  do {
    fd = ::openat(dir.h, name,
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = map_errno(errno);
    return kInvalidHandle;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (err) *err = Err::kIsLink;
    return kInvalidHandle;
  }
  // Back to blocking: it is a plain file, where the flag means nothing,
  // but the handle may be passed on.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (err) *err = Err::kNone;
  return fd;
}

bool remove_in(const Directory& dir, const char* name) {
  return ::unlinkat(dir.h, name, 0) == 0;
}

bool remove_directory_in(const Directory& dir, const char* name) {
  return ::unlinkat(dir.h, name, AT_REMOVEDIR) == 0;
}

bool replace_in(const Directory& from, const char* from_name,
                const Directory& to, const char* to_name, Err* err) {
  if (::renameat(from.h, from_name, to.h, to_name) != 0) {
    if (err) *err = map_errno(errno);
    return false;
  }
  if (fsync(to.h) != 0 && errno != EINVAL) {
    if (err) *err = map_errno(errno);
    return false;
  }
  return true;
}

std::string reopen_path(Handle h, const std::string& by_name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", h);
  struct stat by_fd, open;
  // Where /proc shows this process's descriptors as the files they have.
  if (stat(path, &by_fd) == 0 && fstat(h, &open) == 0 &&
      by_fd.st_dev == open.st_dev && by_fd.st_ino == open.st_ino)
    return path;
  return by_name;
}

uint64_t random_bits() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^
         static_cast<uint64_t>(getpid()) << 32 ^
         static_cast<uint64_t>(ts.tv_sec);
  }
  return v;
}

// Call it before anything else can change errno; a later strerror may overwrite the text.
const char* last_error_text() { return strerror(errno); }

// A lock the handle already has on the range is converted, not refused: hint_attach turns its
// exclusive kUsersByte into a shared one this way. A shared lock needs a handle open for reading,
// an exclusive one a handle open for writing.
bool try_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind) {
  return set_lock(h, F_OFD_SETLK, kind == LockKind::kShared ? F_RDLCK : F_WRLCK,
                  offset, len);
}

bool wait_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
               int64_t lock_wait_ms) {
  short type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  if (lock_wait_ms < 0) {
    // The kernel puts the caller to sleep until the lock can be granted.
    for (;;) {
      if (set_lock(h, F_OFD_SETLKW, type, offset, len)) return true;
      if (errno != EINTR) return false;
    }
  }
  // A bounded wait: the kernel has no timed lock wait, so sleep between
  // attempts with a growing interval (a few wake-ups a second at most).
  int64_t deadline = monotonic_ms() + lock_wait_ms;
  int64_t pause = 1;
  for (;;) {
    if (set_lock(h, F_OFD_SETLK, type, offset, len)) return true;
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    sleep_ms(pause < left ? pause : left);
    if (pause < 50) pause *= 2;
  }
}

bool unlock(Handle h, uint64_t offset, uint64_t len) {
  return set_lock(h, F_OFD_SETLK, F_UNLCK, offset, len);
}

// F_OFD_GETLK takes nothing. The kernel overwrites `fl` with a lock that stands in the way, or
// sets l_type to F_UNLCK when there is none; the handle's own locks do not count.
bool lock_conflicts(Handle h, uint64_t offset, uint64_t len, LockKind kind) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  if (fcntl(h, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool try_process_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
                      uint32_t* holder) {
  if (holder) *holder = 0;
  short type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  if (fcntl(h, F_SETLK, &fl) == 0) return true;
  // The request is filled in again for the query. If the other process lets go between the two
  // calls, F_GETLK finds nobody and *holder stays 0.
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  if (holder && fcntl(h, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
    *holder = static_cast<uint32_t>(fl.l_pid);
  return false;
}

// The map outlives the handle it was made from, until unmap_shared. Touching a page wholly past
// the end of the file raises SIGBUS, which is why hint_attach checks the size first.
void* map_shared(Handle h, size_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, h, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_shared(void* p, size_t len) {
  if (p) munmap(p, len);
}

Err err_from_code(int code) { return map_errno(code); }

bool address_space_fits(uint64_t) { return true; }

void at_fork_child(void (*fn)()) { pthread_atfork(nullptr, nullptr, fn); }
void close_inherited_socket(int fd) {
  if (fd >= 0) ::close(fd);
}
void stop_for_test() { ::raise(SIGSTOP); }

bool environment_value(const char* name, std::string* out) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  *out = v;
  return true;
}

// The Linux library takes its settings from the environment alone.
bool module_directory(char*, size_t) { return false; }

bool current_directory(std::string* out) {
  std::vector<char> v(256);
  for (;;) {
    if (getcwd(v.data(), v.size()) != nullptr) {
      out->assign(v.data());
      return true;
    }
    if (errno != ERANGE || v.size() > (1u << 20)) return false;
    v.resize(v.size() * 2);
  }
}

std::string program_name() {
#if defined(__GLIBC__)
  return program_invocation_short_name ? program_invocation_short_name : "";
#else
  const char* n = getprogname();
  return n ? n : "";
#endif
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// ----------------------------------------------- file systems of others

std::string mount_type_of(const std::string& mountinfo, uint64_t dev) {
#if defined(__linux__)
  // "36 35 98:0 /root /mnt opts [optional fields] - TYPE SOURCE OPTS"
  const std::string want = std::to_string(major(static_cast<dev_t>(dev))) +
                           ":" + std::to_string(minor(static_cast<dev_t>(dev)));
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string::npos) end = mountinfo.size();
    const std::string line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // The third field: the device.
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos || line.compare(b + 1, c - b - 1, want) != 0)
      continue;
    size_t sep = line.find(" - ", c);
    if (sep == std::string::npos) continue;
    size_t t = sep + 3;
    size_t te = line.find(' ', t);
    return line.substr(t, te == std::string::npos ? te : te - t);
  }
#else
  (void)mountinfo;
  (void)dev;
#endif
  return "";
}

bool on_remote_file_system(const char* path, std::string* kind) {
#if defined(__linux__)
  struct statfs st;
  int rc;
  do {
    rc = statfs(path, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  // The file systems whose files other machines reach as well (the
  // magic numbers of statfs(2)).
  struct Remote {
    unsigned long type;
    const char* name;
  };
  static const Remote kRemote[] = {
      {0x6969, "nfs"},        {0x517B, "smb"},        {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},   {0x5346414F, "afs"},    {0x6B414653, "afs"},
      {0x00C36400, "ceph"},   {0x01021997, "9p"},     {0x73757245, "coda"},
      {0x564C, "ncp"},        {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"},
      {0x01161970, "gfs2"},   {0x7461636F, "ocfs2"},  {0x20030528, "orangefs"},
      {0x786F4256, "vboxsf"},
  };
  const unsigned long type =
      static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
  for (const Remote& r : kRemote) {
    if (r.type == type) {
      if (kind) *kind = r.name;
      return true;
    }
  }
  constexpr unsigned long kFuse = 0x65735546;
  if (type != kFuse) return false;
  // FUSE says nothing of where its files are: sshfs, rclone, s3fs and
  // glusterfs reach other machines, ntfs-3g a local disk. Only a FUSE
  // file system on a block device of this machine ("fuseblk") counts as
  // local; any other, or one the mount table does not show, is taken for
  // remote.
  std::string type_name = "fuse";
  struct stat ds;
  if (stat(path, &ds) == 0) {
    std::string text;
    if (std::FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    std::string t = mount_type_of(text, static_cast<uint64_t>(ds.st_dev));
    if (t == "fuseblk") return false;
    if (t.compare(0, 4, "fuse") == 0) type_name = t;
  }
  if (kind) *kind = type_name;
  return true;
#else
  (void)path;
  (void)kind;
  return false;
#endif
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

void sleep_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  // nanosleep stores the unslept rest in `ts` when a signal interrupts it, so the loop sleeps only
  // what remains.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Unaffected by changes to the wall clock, which keeps wait_lock's deadline sound. Only
// differences mean anything: 12 s and 345678901 ns give 12345.
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kalvoio::engine::platform
