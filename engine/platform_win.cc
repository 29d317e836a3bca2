// Windows implementation of the platform layer.
//
// Paths arrive as the caller composed them (the process's ANSI code page,
// backslashes and drive letters as they are) and are widened for the W
// calls only; nothing is rewritten. Every handle is opened with full
// sharing (so that storage and lock handles on one file coexist, and a
// file can be replaced or removed while another handle is open) and for
// overlapped I/O, which gives positional reads and writes and lets a lock
// request be waited for with a timeout.
//
// Byte-range locks are LockFileEx/UnlockFileEx locks. They belong to one
// handle, as the engine needs, but differ from the POSIX locks in three
// ways that this file hides: a region is unlocked only by naming exactly
// the region that was locked, a handle's own exclusive lock blocks a second
// lock of its own on the same bytes, and a handle that holds a lock cannot
// convert it in place. So each handle's locks are kept in a table here: a
// lock the handle already holds succeeds at once, a shared lock converts to
// exclusive (and back) on the same bytes, an unlock of a range releases
// every lock inside it, and close_file releases the handle's locks before
// the handle goes (Windows releases them at close too, but only "when
// resources allow"). The engine's lock bytes lie far beyond any data, so
// the mandatory nature of Windows locks never stands in the way of a read
// or a write.
//
// Map of this file:
//   paths               widening from the ANSI code page
//   overlapped calls    positional I/O and waits on an event
//   locks (the table)   each handle's locks, conversions, waits
//   files               probe, open/close, reads and writes, sync,
//                       identity, companions, replacement, directories
//                       and the files made relative to them
//   locks               try/wait/unlock/conflicts on the table
//   shared maps         file mappings
//   misc                fork, environment, module directory, code page
//   other file systems  network drives
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#define _CRT_RAND_S
#endif
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform.h"

namespace kalvoio::engine::platform {
namespace {

// ------------------------------------------------------------------ paths

// Longest path in wide characters (the engine's paths are at most 1024
// bytes plus a suffix of its own).
constexpr int kMaxWide = 2048;

// Widens `path` from the ANSI code page; false when it does not convert.
bool widen(const char* path, wchar_t (&out)[kMaxWide]) {
  if (path == nullptr) return false;
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, out, kMaxWide);
  return n > 0;
}

Err map_error(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Err::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
      return Err::kNoAccess;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Err::kExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return Err::kNoSpace;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_USER_MAPPED_FILE:  // another process's map in the way
      return Err::kNoResource;
    default:
      return Err::kOther;
  }
}

// ------------------------------------------------------ overlapped calls

// One event per thread for the completion of overlapped calls: a thread
// has at most one call in flight, and making the event once keeps every
// read, write and lock free of further system objects.
HANDLE thread_event() {
  static thread_local HANDLE event = nullptr;
  if (event == nullptr) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void set_offset(OVERLAPPED* ov, uint64_t offset) {
  ov->Offset = static_cast<DWORD>(offset & 0xffffffffu);
  ov->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// Waits for an overlapped read or write to finish; the byte count, or -1
// with the error in *error (ERROR_HANDLE_EOF for a read at the end).
int64_t finish_io(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD* error) {
  DWORD n = 0;
  if (!started) {
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) {
      *error = e;
      return -1;
    }
  }
  if (!GetOverlappedResult(h, ov, &n, TRUE)) {
    *error = GetLastError();
    return -1;
  }
  return static_cast<int64_t>(n);
}

// ----------------------------------------------------------------- locks

struct HeldLock {
  uint64_t offset;
  uint64_t len;
  LockKind kind;
};

struct HandleLocks {
  HANDLE handle = nullptr;  // nullptr: a free slot
  std::vector<HeldLock> locks;
};

// The table of every handle's locks. Slots are reused, so once a process
// has its handles the table allocates nothing more. The guard only covers
// the table's shape: one handle is used by one thread at a time.
SRWLOCK g_guard = SRWLOCK_INIT;
std::vector<std::unique_ptr<HandleLocks>>& lock_table() {
  static std::vector<std::unique_ptr<HandleLocks>> table;
  return table;
}

HandleLocks* locks_of(HANDLE h, bool create) {
  AcquireSRWLockExclusive(&g_guard);
  HandleLocks* found = nullptr;
  HandleLocks* free_slot = nullptr;
  for (auto& slot : lock_table()) {
    if (slot->handle == h) {
      found = slot.get();
      break;
    }
    if (slot->handle == nullptr && free_slot == nullptr) free_slot = slot.get();
  }
  if (found == nullptr && create) {
    if (free_slot == nullptr) {
      lock_table().push_back(std::make_unique<HandleLocks>());
      free_slot = lock_table().back().get();
    }
    free_slot->handle = h;
    free_slot->locks.clear();
    found = free_slot;
  }
  ReleaseSRWLockExclusive(&g_guard);
  return found;
}

void forget_handle(HANDLE h) {
  AcquireSRWLockExclusive(&g_guard);
  for (auto& slot : lock_table()) {
    if (slot->handle == h) {
      slot->handle = nullptr;
      slot->locks.clear();
    }
  }
  ReleaseSRWLockExclusive(&g_guard);
}

// POSIX reads a length of 0 as "to the end of any file".
uint64_t lock_length(uint64_t offset, uint64_t len) {
  return len != 0 ? len : ~uint64_t{0} - offset;
}

// One LockFileEx call that does not wait. On an overlapped handle a call
// with LOCKFILE_FAIL_IMMEDIATELY completes at once.
bool os_try_lock(HANDLE h, uint64_t offset, uint64_t len, LockKind kind) {
  OVERLAPPED ov{};
  set_offset(&ov, offset);
  ov.hEvent = thread_event();
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(h, flags, 0, static_cast<DWORD>(len & 0xffffffffu),
                 static_cast<DWORD>(len >> 32), &ov))
    return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  DWORD n;
  return GetOverlappedResult(h, &ov, &n, TRUE) != FALSE;
}

bool os_unlock(HANDLE h, uint64_t offset, uint64_t len) {
  OVERLAPPED ov{};
  set_offset(&ov, offset);
  return UnlockFileEx(h, 0, static_cast<DWORD>(len & 0xffffffffu),
                      static_cast<DWORD>(len >> 32), &ov) != FALSE;
}

// A value that no system call stores in OVERLAPPED::Internal (an NTSTATUS):
// it tells whether a lock request that reported ERROR_IO_PENDING was really
// queued. Windows sets the field to STATUS_PENDING before it queues; a
// system that cannot wait for locks asynchronously (wine) queues nothing
// and leaves the field as it was.
constexpr ULONG_PTR kNotQueued = 0xE4B10000u;

// Waits for the lock through an overlapped LockFileEx and an event wait.
// Returns 1 when granted, 0 when the time ran out, -1 when the request
// could not be queued (the caller then waits another way).
int os_wait_lock(HANDLE h, uint64_t offset, uint64_t len, LockKind kind,
                 int64_t lock_wait_ms) {
  HANDLE ev = thread_event();
  if (ev == nullptr) return -1;
  ResetEvent(ev);
  OVERLAPPED ov{};
  set_offset(&ov, offset);
  ov.hEvent = ev;
  ov.Internal = kNotQueued;
  DWORD flags = kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (LockFileEx(h, flags, 0, static_cast<DWORD>(len & 0xffffffffu),
                 static_cast<DWORD>(len >> 32), &ov))
    return 1;
  if (GetLastError() != ERROR_IO_PENDING) return 0;
  if (ov.Internal == kNotQueued) {
    // Nothing was queued; make sure of it before the OVERLAPPED goes.
    if (CancelIoEx(h, &ov)) {
      DWORD n;
      return GetOverlappedResult(h, &ov, &n, TRUE) ? 1 : 0;
    }
    return -1;
  }
  DWORD wait = lock_wait_ms < 0 ? INFINITE
               : lock_wait_ms >= static_cast<int64_t>(INFINITE - 1)
                   ? INFINITE - 1
                   : static_cast<DWORD>(lock_wait_ms);
  DWORD n;
  if (WaitForSingleObject(ev, wait) == WAIT_OBJECT_0)
    return GetOverlappedResult(h, &ov, &n, FALSE) ? 1 : 0;
  // Out of time: withdraw the request. It may have been granted in the
  // meantime, which then counts.
  CancelIoEx(h, &ov);
  return GetOverlappedResult(h, &ov, &n, TRUE) ? 1 : 0;
}

bool overlaps(const HeldLock& l, uint64_t offset, uint64_t len) {
  return l.offset < offset + len && offset < l.offset + l.len;
}

// The handle's own lock on exactly these bytes, or nullptr.
HeldLock* exact(HandleLocks* t, uint64_t offset, uint64_t len) {
  for (auto& l : t->locks)
    if (l.offset == offset && l.len == len) return &l;
  return nullptr;
}

// Handles a request for bytes the handle already holds exactly. Returns
// 1 (done, granted), 0 (refused) or -1 (not such a request).
int own_request(HANDLE h, HandleLocks* t, uint64_t offset, uint64_t len,
                LockKind kind) {
  HeldLock* l = exact(t, offset, len);
  if (l == nullptr) return -1;
  if (l->kind == kind) return 1;
  if (kind == LockKind::kShared) {
    // Down: a handle may lay a shared lock over its own exclusive one, and
    // the first unlock of the region then removes the exclusive lock.
    if (!os_try_lock(h, offset, len, LockKind::kShared)) return 0;
    os_unlock(h, offset, len);
    l->kind = LockKind::kShared;
    return 1;
  }
  // Up: give up the shared lock and take the exclusive one; when another
  // handle shares the bytes, take the shared lock back.
  os_unlock(h, offset, len);
  if (os_try_lock(h, offset, len, LockKind::kExclusive)) {
    l->kind = LockKind::kExclusive;
    return 1;
  }
  if (!os_try_lock(h, offset, len, LockKind::kShared)) {
    *l = t->locks.back();
    t->locks.pop_back();
  }
  return 0;
}

void remember(HandleLocks* t, uint64_t offset, uint64_t len, LockKind kind) {
  t->locks.push_back(HeldLock{offset, len, kind});
}

}  // namespace

// ------------------------------------------------------------------ files

PathKind probe(const char* path, uint64_t* size) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return PathKind::kMissing;
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(w, GetFileExInfoStandard, &a)) {
    DWORD e = GetLastError();
    return (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
               ? PathKind::kNoAccess
               : PathKind::kMissing;
  }
  if (size)
    *size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  if (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return PathKind::kDirectory;
  if (a.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  HANDLE h = CreateFileW(
      w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
      return PathKind::kNoAccess;
    return PathKind::kMissing;
  }
  DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK ? PathKind::kFile : PathKind::kOther;
}

Handle open_file(const char* path, bool write, bool create, Err* err) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) {
    if (err) *err = Err::kNotFound;
    return kInvalidHandle;
  }
  DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
  HANDLE h = CreateFileW(w, access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (err) {
      DWORD attrs = GetFileAttributesW(w);
      *err = (attrs != INVALID_FILE_ATTRIBUTES &&
              (attrs & FILE_ATTRIBUTE_DIRECTORY))
                 ? Err::kIsDirectory
                 : map_error(e);
    }
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return h;
}

// Companions are opened without delete sharing: no process can remove or
// replace one while it is in use (LMDB opens its lock file the same way).
const bool kCompanionsReplaceableInUse = false;

CompanionKind probe_companion(const char* path) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return CompanionKind::kOther;
  DWORD attrs = GetFileAttributesW(w);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
               ? CompanionKind::kMissing
               : CompanionKind::kOther;
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
               FILE_ATTRIBUTE_DEVICE))
    return CompanionKind::kOther;
  return CompanionKind::kFile;
}

Handle open_companion(const char* path, bool create, Err* err) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) {
    if (err) *err = Err::kNotFound;
    return kInvalidHandle;
  }
  // The reparse point itself is opened, not what it leads to; one found
  // there is refused.
  HANDLE h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (err) *err = map_error(GetLastError());
    return kInvalidHandle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(h);
    if (err)
      *err = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                 ? Err::kIsDirectory
                 : Err::kIsLink;
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return h;
}

// Windows writes an indexed file's pages with system calls (no map written
// in place), so a full disk is an error of the write there.
bool reserve(Handle, uint64_t, Err*) { return true; }

bool read_only_media(const char* path) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return false;
  wchar_t root[kMaxWide];
  if (!GetVolumePathNameW(w, root, kMaxWide)) return false;
  DWORD flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags,
                             nullptr, 0))
    return false;
  return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

void close_file(Handle h) {
  if (h == kInvalidHandle || h == nullptr) return;
  if (HandleLocks* t = locks_of(h, false)) {
    for (const auto& l : t->locks) os_unlock(h, l.offset, l.len);
    forget_handle(h);
  }
  CloseHandle(h);
}

int64_t read_at(Handle h, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    size_t left = len - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    OVERLAPPED ov{};
    set_offset(&ov, offset + done);
    ov.hEvent = thread_event();
    DWORD error = 0;
    int64_t n =
        finish_io(h, &ov, ReadFile(h, p + done, chunk, nullptr, &ov), &error);
    if (n < 0) {
      if (error == ERROR_HANDLE_EOF) break;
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
    size_t left = len - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    OVERLAPPED ov{};
    set_offset(&ov, offset + done);
    ov.hEvent = thread_event();
    DWORD error = 0;
    int64_t n =
        finish_io(h, &ov, WriteFile(h, p + done, chunk, nullptr, &ov), &error);
    if (n <= 0) {
      if (err) *err = n < 0 ? map_error(error) : Err::kOther;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool file_size(Handle h, uint64_t* size) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(h, &li)) return false;
  *size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

bool sync_file(Handle h, Err* err) {
  if (FlushFileBuffers(h)) return true;
  if (err) *err = map_error(GetLastError());
  return false;
}

bool file_identity(Handle h, uint64_t* dev, uint64_t* ino) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  *dev = info.dwVolumeSerialNumber;
  *ino =
      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool atomic_replace(const char* from, const char* to, Err* err) {
  wchar_t wfrom[kMaxWide], wto[kMaxWide];
  if (err) *err = Err::kNotFound;
  if (!widen(from, wfrom) || !widen(to, wto)) return false;
  // Windows does not replace a file that any handle has open, whatever its
  // sharing: the move is refused while another process looks at the file
  // for a moment (an open that probes what the file is, before it takes
  // the sharing locks that keep a replacement out; a virus scanner). Such
  // a hold is short, so the move is tried again for a while.
  int64_t start = monotonic_ms(), pause = 1;
  for (;;) {
    // Write-through: the call returns once the move is on the disk.
    if (MoveFileExW(wfrom, wto,
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    DWORD e = GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) ||
        monotonic_ms() - start >= 2000) {
      if (err) *err = map_error(e);
      return false;
    }
    sleep_ms(pause);
    if (pause < 50) pause *= 2;
  }
}

// NTFS journals its directory entries; a new file's entry needs no flush
// of its own.
bool sync_directory_of(const char*) { return true; }

// A replacement there moves the new file over the name, link or not, as
// the system does with every rename: the path stays as it is.
bool final_path(const char* path, char* out, size_t len) {
  size_t n = std::strlen(path);
  if (n >= len) return false;
  std::memcpy(out, path, n + 1);
  return true;
}

bool is_path_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

bool list_directory(const char* dir, void (*fn)(void* ctx, const char* name),
                    void* ctx) {
  char pattern[MAX_PATH + 4];
  size_t n = std::strlen(dir);
  if (n + 3 > sizeof pattern) return false;
  std::memcpy(pattern, dir, n);
  std::memcpy(pattern + n, "\\*", 3);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if (std::strcmp(fd.cFileName, ".") != 0 &&
        std::strcmp(fd.cFileName, "..") != 0)
      fn(ctx, fd.cFileName);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return true;
}

bool remove_file(const char* path) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return false;
  return DeleteFileW(w) != FALSE;
}

bool names_file(const char* path, Handle h) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return false;
  // Only the file's identity is read: no access to its bytes is asked for.
  HANDLE other =
      CreateFileW(w, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  uint64_t dev = 0, ino = 0, other_dev = 0, other_ino = 0;
  const bool same = file_identity(h, &dev, &ino) &&
                    file_identity(other, &other_dev, &other_ino) &&
                    dev == other_dev && ino == other_ino;
  CloseHandle(other);
  return same;
}

bool truncate_file(Handle h, uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

// Permission bits and owners are the file system's ACLs there: a file
// made beside another gets the directory's, as the other did.
bool ownership(const char* path, Ownership* out) {
  *out = Ownership{};
  return probe(path) == PathKind::kFile;
}

void give_ownership(Handle, const Ownership&) {}

// Names are made by path there: a directory keeps its path alone. A link
// (a reparse point) under a name is never followed: CREATE_NEW refuses any
// name that exists, a link among them, and removals and moves act on the
// link itself.
bool open_directory(const char* path, Directory* out, Err* err) {
  std::string p = (path == nullptr) ? "" : path;
  if (!p.empty() && !is_path_separator(p.back())) p += '\\';
  if (!p.empty() && probe(p.c_str()) != PathKind::kDirectory) {
    if (err) *err = Err::kNotFound;
    return false;
  }
  out->h = kInvalidHandle;
  out->path = p;
  return true;
}

void close_directory(Directory* d) {
  d->h = kInvalidHandle;
  d->path.clear();
}

namespace {
bool widen_in(const Directory& dir, const char* name,
              wchar_t (&out)[kMaxWide]) {
  return widen((dir.path + name).c_str(), out);
}
}  // namespace

Handle create_new_in(const Directory& dir, const char* name, uint32_t,
                     Err* err) {
  wchar_t w[kMaxWide];
  if (!widen_in(dir, name, w)) {
    if (err) *err = Err::kNotFound;
    return kInvalidHandle;
  }
  HANDLE h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (err) *err = map_error(GetLastError());
    return kInvalidHandle;
  }
  if (err) *err = Err::kNone;
  return h;
}

bool make_directory_in(const Directory& dir, const char* name, Err* err) {
  wchar_t w[kMaxWide];
  if (!widen_in(dir, name, w)) {
    if (err) *err = Err::kNotFound;
    return false;
  }
  if (CreateDirectoryW(w, nullptr)) return true;
  if (err) *err = map_error(GetLastError());
  return false;
}

Handle open_existing_in(const Directory& dir, const char* name, Err* err) {
  return open_companion((dir.path + name).c_str(), false, err);
}

bool remove_in(const Directory& dir, const char* name) {
  return remove_file((dir.path + name).c_str());
}

bool remove_directory_in(const Directory& dir, const char* name) {
  wchar_t w[kMaxWide];
  return widen_in(dir, name, w) && RemoveDirectoryW(w);
}

bool replace_in(const Directory& from, const char* from_name,
                const Directory& to, const char* to_name, Err* err) {
  return atomic_replace((from.path + from_name).c_str(),
                        (to.path + to_name).c_str(), err);
}

std::string reopen_path(Handle, const std::string& by_name) { return by_name; }

uint64_t random_bits() {
  unsigned int a = 0, b = 0;
  if (rand_s(&a) != 0 || rand_s(&b) != 0) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<uint64_t>(t.QuadPart) ^
           (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
  }
  return (static_cast<uint64_t>(a) << 32) | b;
}

const char* last_error_text() {
  static thread_local char text[256];
  DWORD e = GetLastError();
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, e, 0, text, sizeof text, nullptr);
  // Without the line end and full stop the system puts after its text.
  while (n > 0 &&
         (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.'))
    text[--n] = '\0';
  if (n == 0)
    std::snprintf(text, sizeof text, "error %lu",
                  static_cast<unsigned long>(e));
  return text;
}

// ----------------------------------------------------------------- locks

bool try_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind) {
  len = lock_length(offset, len);
  HandleLocks* t = locks_of(h, true);
  if (t == nullptr) return false;
  int own = own_request(h, t, offset, len, kind);
  if (own >= 0) return own == 1;
  if (!os_try_lock(h, offset, len, kind)) return false;
  remember(t, offset, len, kind);
  return true;
}

bool wait_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
               int64_t lock_wait_ms) {
  len = lock_length(offset, len);
  HandleLocks* t = locks_of(h, true);
  if (t == nullptr) return false;
  int own = own_request(h, t, offset, len, kind);
  if (own == 1) return true;
  bool converting = false;
  if (own == 0) {
    // A conversion that has to wait: wait for the bytes to be free of
    // every other handle with the handle's own lock set aside (and taken
    // back if the time runs out).
    if (HeldLock* l = exact(t, offset, len)) {
      os_unlock(h, offset, len);
      *l = t->locks.back();
      t->locks.pop_back();
      converting = true;
    }
  }
  int64_t start = monotonic_ms();
  int got = os_wait_lock(h, offset, len, kind, lock_wait_ms);
  if (got < 0) {
    // The system cannot queue a lock request (wine cannot): try at a
    // growing interval instead, a few wake-ups a second at most.
    int64_t pause = 1;
    for (;;) {
      if (os_try_lock(h, offset, len, kind)) {
        got = 1;
        break;
      }
      int64_t left =
          lock_wait_ms < 0 ? pause : lock_wait_ms - (monotonic_ms() - start);
      if (left <= 0) {
        got = 0;
        break;
      }
      sleep_ms(pause < left ? pause : left);
      if (pause < 50) pause *= 2;
    }
  }
  if (got != 1) {
    LockKind before =
        kind == LockKind::kShared ? LockKind::kExclusive : LockKind::kShared;
    if (converting && os_try_lock(h, offset, len, before))
      remember(t, offset, len, before);
    return false;
  }
  remember(t, offset, len, kind);
  return true;
}

bool unlock(Handle h, uint64_t offset, uint64_t len) {
  len = lock_length(offset, len);
  HandleLocks* t = locks_of(h, false);
  if (t == nullptr) return true;  // holds nothing: nothing to release
  bool ok = true;
  const uint64_t end = offset + len;
  for (size_t i = 0; i < t->locks.size();) {
    HeldLock l = t->locks[i];
    if (!overlaps(l, offset, len)) {
      ++i;
      continue;
    }
    // Release the lock; what of it lies outside [offset, end) is taken
    // again (a shared remainder before the release, so that it is held
    // throughout).
    HeldLock keep[2];
    int kept = 0;
    if (l.offset < offset) keep[kept++] = {l.offset, offset - l.offset, l.kind};
    if (l.offset + l.len > end)
      keep[kept++] = {end, l.offset + l.len - end, l.kind};
    t->locks[i] = t->locks.back();
    t->locks.pop_back();
    if (l.kind == LockKind::kShared) {
      for (int k = 0; k < kept; ++k)
        if (os_try_lock(h, keep[k].offset, keep[k].len, keep[k].kind))
          remember(t, keep[k].offset, keep[k].len, keep[k].kind);
      ok = os_unlock(h, l.offset, l.len) && ok;
    } else {
      ok = os_unlock(h, l.offset, l.len) && ok;
      for (int k = 0; k < kept; ++k)
        if (os_try_lock(h, keep[k].offset, keep[k].len, keep[k].kind))
          remember(t, keep[k].offset, keep[k].len, keep[k].kind);
    }
    // The remainders went to the end of the table: look at slot i again.
  }
  return ok;
}

bool lock_conflicts(Handle h, uint64_t offset, uint64_t len, LockKind kind) {
  len = lock_length(offset, len);
  if (HandleLocks* t = locks_of(h, false)) {
    for (const auto& l : t->locks) {
      if (!overlaps(l, offset, len)) continue;
      bool covers = l.offset <= offset && offset + len <= l.offset + l.len;
      // The handle's own exclusive lock keeps every other handle out; its
      // own shared lock lets others share only, which a shared request
      // does not mind.
      if (covers &&
          (l.kind == LockKind::kExclusive || kind == LockKind::kShared))
        return false;
      // Otherwise a trial lock would run into the handle's own lock: the
      // answer is "maybe", taken as a conflict.
      return true;
    }
  }
  // A trial lock, given back at once.
  if (!os_try_lock(h, offset, len, kind)) {
    DWORD e = GetLastError();
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ||
           e == ERROR_SHARING_VIOLATION;
  }
  os_unlock(h, offset, len);
  return false;
}

// Every lock there belongs to a handle (the storage's own lock file
// included), so a process cannot change the lock its storage holds.
bool try_process_lock(Handle, uint64_t, uint64_t, LockKind, uint32_t* holder) {
  if (holder) *holder = 0;
  return false;
}

// ----------------------------------------------------------- shared maps

void* map_shared(Handle h, size_t len) {
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0,
                                static_cast<DWORD>(len), nullptr);
  if (m == nullptr) return nullptr;
  void* p = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, len);
  CloseHandle(m);  // the view keeps the mapping
  return p;
}

void unmap_shared(void* p, size_t) {
  if (p) UnmapViewOfFile(p);
}

// ------------------------------------------------------------------ misc

Err err_from_code(int code) { return map_error(static_cast<DWORD>(code)); }

bool address_space_fits(uint64_t len) {
  if (len > SIZE_MAX) return false;
  void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(len), MEM_RESERVE,
                         PAGE_NOACCESS);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

void at_fork_child(void (*)()) {}
void close_inherited_socket(int) {}
void stop_for_test() { TerminateProcess(GetCurrentProcess(), 99); }

bool environment_value(const char* name, std::string* out) {
  std::vector<char> v(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableA(name, v.data(), static_cast<DWORD>(v.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      out->clear();  // set, and empty
      return true;
    }
    if (n < v.size()) {
      out->assign(v.data(), n);
      return true;
    }
    v.resize(n);
  }
}

// In the ANSI code page, as every path here is.
bool current_directory(std::string* out) {
  std::vector<char> v(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(v.size()), v.data());
    if (n == 0) return false;
    if (n < v.size()) {
      out->assign(v.data(), n);
      return true;
    }
    v.resize(n);
  }
}

std::string program_name() {
  char path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  std::string name(path, n);
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

std::string host_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof name;
  if (!GetComputerNameA(name, &n)) return "";
  return std::string(name, n);
}

// The module is the one this function's code lies in: kalvoio.dll, or the
// program the engine is linked into. Its directory is given in the ANSI
// code page, as every path here is; a directory that this code page cannot
// spell is not named at all.
bool module_directory(char* out, size_t len) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&module_directory),
                          &module))
    return false;
  std::vector<wchar_t> w(MAX_PATH);
  for (;;) {
    DWORD n =
        GetModuleFileNameW(module, w.data(), static_cast<DWORD>(w.size()));
    if (n == 0) return false;
    if (n < w.size()) break;
    if (w.size() >= 32768) return false;
    w.resize(w.size() * 2);
  }
  wchar_t* slash = wcsrchr(w.data(), L'\\');
  if (slash == nullptr) return false;
  slash[1] = L'\0';
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), -1, out,
                              static_cast<int>(len), nullptr, &lossy);
  return n > 0 && !lossy;
}

// ----------------------------------------------- file systems of others

bool on_remote_file_system(const char* path, std::string* kind) {
  wchar_t w[kMaxWide];
  if (!widen(path, w)) return false;
  wchar_t full[kMaxWide];
  DWORD n = GetFullPathNameW(w, kMaxWide, full, nullptr);
  if (n == 0 || n >= kMaxWide) return false;
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // A UNC path (\\server\share\..., also as \\?\UNC\server\share\...)
  // always goes to a server, even one on this machine.
  if (sep(full[0]) && sep(full[1])) {
    bool device = (full[2] == L'?' || full[2] == L'.') && sep(full[3]);
    if (!device || (_wcsnicmp(full + 4, L"UNC", 3) == 0 && sep(full[7]))) {
      if (kind) *kind = "UNC path";
      return true;
    }
  }
  wchar_t root[kMaxWide];
  if (!GetVolumePathNameW(full, root, kMaxWide)) {
    // A drive letter's root where the volume cannot be named.
    if (full[0] == 0 || full[1] != L':') return false;
    root[0] = full[0];
    root[1] = L':';
    root[2] = L'\\';
    root[3] = 0;
  }
  if (GetDriveTypeW(root) != DRIVE_REMOTE) return false;
  if (kind) *kind = "network drive";
  return true;
}

uint32_t process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  while (ms > 0) {
    DWORD step = ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
}

int64_t monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

// Windows lists no file's lock holders.
bool locks_held_on(const char*, std::vector<ListedLock>* out) {
  out->clear();
  return false;
}

bool process_facts(uint32_t, std::string*, int64_t*) { return false; }

}  // namespace kalvoio::engine::platform
