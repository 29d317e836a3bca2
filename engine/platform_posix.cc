// POSIX implementation of the platform layer. Byte-range locks are
// open-file-description locks (F_OFD_*): they belong to one open() of the
// file, so two opens in one process conflict, closing another descriptor of
// the same file releases nothing, and the kernel drops them when the
// process dies.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    case ENOMEM:
      return Err::kNoResource;
    default:
      return Err::kOther;
  }
}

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
  if (fd < 0 && err) *err = map_errno(errno);
  return fd;
}

}  // namespace

PathKind probe(const char* path, uint64_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return (errno == EACCES) ? PathKind::kNoAccess : PathKind::kMissing;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (!S_ISREG(st.st_mode)) return PathKind::kOther;
  if (access(path, R_OK) != 0) return PathKind::kNoAccess;
  return PathKind::kFile;
}

Handle open_file(const char* path, bool write, bool create, Err* err) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  int fd = open_retrying(path, flags, err);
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

const bool kCompanionsReplaceableInUse = true;

CompanionKind probe_companion(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return errno == ENOENT ? CompanionKind::kMissing : CompanionKind::kOther;
  return S_ISREG(st.st_mode) ? CompanionKind::kFile : CompanionKind::kOther;
}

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
  if (n >= sizeof dir) return false;
  memcpy(dir, path, n + 1);
  char* slash = strrchr(dir, '/');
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
  errno = e;
  return ok;
}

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
  if (n >= len) return false;
  memcpy(out, buf, n + 1);
  return true;
}

bool is_path_separator(char c) { return c == '/'; }

bool list_directory(const char* dir, void (*fn)(void* ctx, const char* name),
                    void* ctx) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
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
  out->mode = static_cast<uint32_t>(st.st_mode & 07777);
  out->uid = static_cast<uint32_t>(st.st_uid);
  out->gid = static_cast<uint32_t>(st.st_gid);
  return true;
}

void give_ownership(const char* path, const Ownership& o) {
  if (chmod(path, static_cast<mode_t>(o.mode)) != 0) {
    // The file keeps the permissions it was made with.
  }
  if (chown(path, static_cast<uid_t>(o.uid), static_cast<gid_t>(o.gid)) != 0) {
    // Another owner needs privileges; the file stays the caller's.
  }
}

const char* last_error_text() { return strerror(errno); }

bool try_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind) {
  return set_lock(h, F_OFD_SETLK, kind == LockKind::kShared ? F_RDLCK : F_WRLCK,
                  offset, len);
}

bool wait_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
               int64_t timeout_ms) {
  short type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  if (timeout_ms < 0) {
    // The kernel puts the caller to sleep until the lock can be granted.
    for (;;) {
      if (set_lock(h, F_OFD_SETLKW, type, offset, len)) return true;
      if (errno != EINTR) return false;
    }
  }
  // A bounded wait: the kernel has no timed lock wait, so sleep between
  // attempts with a growing interval (a few wake-ups a second at most).
  int64_t deadline = monotonic_ms() + timeout_ms;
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
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  if (holder && fcntl(h, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
    *holder = static_cast<uint32_t>(fl.l_pid);
  return false;
}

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

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

void sleep_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kalvoio::engine::platform
