#include "engine/env.h"

#include <errno.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/file_impl.h"
#include "engine/lmdb/layout.h"
#include "engine/lock_hint.h"
#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

// Never destroyed: the environments outlive every static object that may
// still close a file at exit, and stay reachable (not leaked) until the
// process ends.
std::vector<Env*>& registry() {
  static std::vector<Env*>* r = new std::vector<Env*>;
  return *r;
}

#ifndef _WIN32
// A child of fork() must not use its parent's environments: it forgets
// them (without closing, which would disturb the parent's locks).
void forget_after_fork() { registry().clear(); }
struct ForkGuard {
  ForkGuard() { pthread_atfork(nullptr, nullptr, forget_after_fork); }
} fork_guard;
#endif

// On POSIX systems a commit changes its pages in the map itself
// (MDB_WRITEMAP) instead of writing each with a system call, which more than
// halves the cost of a change. LMDB then sets the file's length to the
// map's, so the map starts small and doubles when full; the file (sparse up
// to its length) is at most about twice its data. Windows keeps the written
// pages (its file would be allocated to the map's length).
#ifdef _WIN32
constexpr bool kWriteMap = false;
#else
constexpr bool kWriteMap = true;
#endif

// Windows: LMDB sets the file's length to the map's whenever it maps the
// file for writing, with or without MDB_WRITEMAP (a map there cannot reach
// past the file's end). Maps are kept as on POSIX with MDB_WRITEMAP: they
// start small and double, never go below the file's length, and change size
// under the map-size lock. On a 32-bit system that also keeps every file of
// the application open at once within the address space.
#ifdef _WIN32
constexpr bool kMapSetsLength = true;
#else
constexpr bool kMapSetsLength = kWriteMap;
#endif

uint64_t default_map_size() {
  if (settings().map_size) return settings().map_size;
  if (kMapSetsLength) return uint64_t{1} << 20;
  // 64-bit: reserve a large address range once; the file grows only as
  // data is written. 32-bit: start small and grow on demand.
  return sizeof(void*) == 8 ? (uint64_t{64} << 30) : (uint64_t{64} << 20);
}

// Every change of a map's size sets the file's length to it (MDB_WRITEMAP),
// so a process with a smaller map would cut the file short under another
// process's larger map, whose next write there would fault. Map sizes are
// therefore set only under this exclusive lock on the data file, and never
// below the file's length: the file never shrinks, and its length is the
// largest map in use.
class MapLock {
 public:
  explicit MapLock(platform::Handle h) : h_(h) {
    locked_ = kMapSetsLength && h_ != platform::kInvalidHandle &&
              platform::wait_lock(h_, kMapSizeByte, 1,
                                  platform::LockKind::kExclusive, -1);
  }
  ~MapLock() {
    if (locked_) platform::unlock(h_, kMapSizeByte, 1);
  }
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

 private:
  platform::Handle h_;
  bool locked_ = false;
};

uint64_t file_length(platform::Handle h) {
  uint64_t size = 0;
  return platform::file_size(h, &size) ? size : 0;
}

// Does the newest meta page of the LMDB file open on `h` count pages past
// the file's end? Read from the file before the storage maps any of it: a
// map of a file cut short faults on the missing pages, and on Windows the
// storage's open would lengthen the file to its map (so that the damage no
// longer shows, and the file is changed). No verdict (false) where the meta
// pages cannot be read or are not LMDB's: the storage's open reports those.
// The meta page, in LMDB's layout for this build's word size W: the page
// header (page number, 2 + 2 bytes of flags, 4 more), then the magic and
// version (4 + 4), a fixed address and the map size (W + W), two database
// records (4 + 2 + 2 + 5 W each; the page size in the first 4 bytes of the
// first), the last page number and the transaction number (W each).
// `*lmdb` (optional) tells whether both meta pages were read and are
// LMDB's.
bool counts_pages_past_end(platform::Handle h, bool* lmdb = nullptr) {
  if (lmdb) *lmdb = false;
  constexpr size_t W = sizeof(size_t);
  constexpr size_t kFlags = W + 2, kMeta = W + 8;
  constexpr size_t kPageSize = kMeta + 8 + 2 * W;
  constexpr size_t kLastPage = kMeta + 24 + 12 * W, kTxnId = kLastPage + W;
  unsigned char meta[2][kTxnId + W];
  uint64_t page_size = 0, last[2] = {}, txn[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (platform::read_at(h, meta[i], sizeof meta[i], i * page_size) !=
        static_cast<int64_t>(sizeof meta[i]))
      return false;
    uint32_t magic, version, size32;
    uint16_t flags;
    size_t v;
    std::memcpy(&flags, meta[i] + kFlags, 2);
    std::memcpy(&magic, meta[i] + kMeta, 4);
    std::memcpy(&version, meta[i] + kMeta + 4, 4);
    if (!(flags & 0x08) || magic != 0xBEEFC0DE || version != 1) return false;
    if (i == 0) {
      std::memcpy(&size32, meta[0] + kPageSize, 4);
      page_size = size32;
      if (page_size < 512 || page_size > 65536 ||
          (page_size & (page_size - 1)) != 0)
        return false;
    }
    std::memcpy(&v, meta[i] + kLastPage, W);
    last[i] = v;
    std::memcpy(&v, meta[i] + kTxnId, W);
    txn[i] = v;
  }
  uint64_t newest = txn[1] > txn[0] ? last[1] : last[0];
  if (lmdb) *lmdb = true;
  return file_length(h) < (newest + 1) * page_size;
}

// Files this process has found to be of this engine (device and inode),
// newest last: opened again after their last close, they skip the trial
// open that protects files not yet known (an entry that closes its file
// after every call reopens it at a fraction of the cost). The trial open
// is still made where the file no longer begins like a storage file (what
// it cannot tell is a foreign storage file that took over the inode of one
// of ours since: it would be lengthened to the map, never changed within).
constexpr size_t kKnownFiles = 64;
struct KnownFile {
  uint64_t dev = 0, ino = 0;
};
KnownFile g_known[kKnownFiles];
size_t g_known_next = 0;

bool is_known(uint64_t dev, uint64_t ino) {
  for (const KnownFile& k : g_known)
    if (k.ino == ino && k.dev == dev && (dev | ino) != 0) return true;
  return false;
}

void remember_known(uint64_t dev, uint64_t ino) {
  if (is_known(dev, ino)) return;
  g_known[g_known_next] = {dev, ino};
  g_known_next = (g_known_next + 1) % kKnownFiles;
}

void forget_known(uint64_t dev, uint64_t ino) {
  for (KnownFile& k : g_known)
    if (k.ino == ino && k.dev == dev) k = {};
}

#ifdef _WIN32
// Is there a free range of `len` bytes in the address space? LMDB gives up
// a map before it makes the larger one and has no way back when the new one
// cannot be placed, so a size is asked for only once a range of its length
// has been seen free (the engine is used by one thread at a time).
bool map_fits(uint64_t len) {
  if (len > SIZE_MAX) return false;
  void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(len), MEM_RESERVE,
                         PAGE_NOACCESS);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

// Grows the map from `cur` towards `next` (the map-size lock held): in a
// 32-bit process the address space, not the disk, runs out first, so where
// the whole step does not fit, half of it is tried, down to a megabyte.
bool grow_map(Env* e, uint64_t cur, uint64_t next) {
  const uint64_t length = file_length(e->handle);
  for (uint64_t step = next - cur;; step /= 2) {
    uint64_t size = std::max(cur + step, length);
    if (map_fits(size)) {
      if (mdb_env_set_mapsize(e->env, size) == 0) return true;
      // Not made after all (no room on the disk for the longer file): map
      // the file as it is again.
      mdb_env_set_mapsize(e->env, std::max(cur, file_length(e->handle)));
      return false;
    }
    if (step <= (uint64_t{1} << 20)) return false;
  }
}
#endif

// Does the file hold every page its newest meta page counts? A file cut
// short would fault when its missing pages are touched through the map, so
// the meta pages themselves are read only once the file is known to hold
// them.
bool holds_its_pages(MDB_env* env, const char* path, uint64_t page_size) {
  uint64_t size = 0;
  platform::probe(path, &size);
  if (size < 2 * page_size) return false;
  MDB_envinfo info;
  mdb_env_info(env, &info);
  return size >= (static_cast<uint64_t>(info.me_last_pgno) + 1) * page_size;
}

// Opens the LMDB environment of the file at `path` (handle `h`), its map
// at least the default size and never below the file's length. A map
// written in place (MDB_WRITEMAP) has its blocks reserved first: ENOSPC
// when the disk cannot hold them, and nothing is opened.
int open_storage(platform::Handle h, const char* path, unsigned flags,
                 MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  mdb_env_set_maxdbs(env, layout::kMaxDatabases);
  mdb_env_set_maxreaders(env, 1024);
  {
    MapLock lock(h);
    uint64_t map = default_map_size(), length = file_length(h);
    // Windows: this open is the only one, and it sets the file's length to
    // the map's. A file that is not yet known to be of this engine is
    // mapped at exactly its length, which changes nothing (widen_map gives
    // it the default once it is known).
    if (!kWriteMap && kMapSetsLength && length > 0) map = length;
    if (map < length) map = length;
    if ((flags & MDB_WRITEMAP) && !platform::reserve(h, map, nullptr)) {
      mdb_env_close(env);
      return ENOSPC;
    }
    mdb_env_set_mapsize(env, map);
    rc = mdb_env_open(env, path, flags, 0664);
  }
  if (rc != 0) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

// Windows: gives a file of this engine, opened at its length, at least the
// default map.
int widen_map(Env* e) {
  MapLock lock(e->handle);
  uint64_t map = default_map_size();
  if (map <= file_length(e->handle)) return 0;
  return mdb_env_set_mapsize(e->env, map);
}

// The meta database and one database per key. A file of this engine has
// them all; a new (empty) file gets them in its first transaction when
// `create`.
int open_databases(Env* e, bool create) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, layout::kMetaDb, 0, &e->meta);
    for (int k = 0; rc == 0 && k < kMaxKeys; ++k)
      rc = mdb_dbi_open(txn, layout::kKeyDbNames[k], 0, &e->keys[k]);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc == MDB_NOTFOUND && create) {
    MDB_stat main;
    rc = env_begin_write(e, &txn);
    if (rc == 0) {
      // Only a file without any database of its own is taken over: a
      // storage file that belongs to something else is never changed.
      mdb_stat(txn, 1 /* main database */, &main);
      rc = main.ms_entries != 0
               ? MDB_INVALID
               : mdb_dbi_open(txn, layout::kMetaDb, MDB_CREATE, &e->meta);
      for (int k = 0; rc == 0 && k < kMaxKeys; ++k)
        rc = mdb_dbi_open(txn, layout::kKeyDbNames[k], MDB_CREATE, &e->keys[k]);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
  } else if (rc == MDB_NOTFOUND) {
    rc = MDB_INVALID;  // an LMDB file, but not one of this engine
  }
  return rc;
}

}  // namespace

Status status_from_mdb(int rc) {
  switch (rc) {
    case MDB_SUCCESS:
      return kOk;
    case MDB_NOTFOUND:
      return kNotFound;
    case MDB_KEYEXIST:
      return kDuplicateKey;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_INCOMPATIBLE:  // a database name used by a foreign program
      return Status::class9(kErrNotEngineFile);
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_BAD_TXN:
    case MDB_BAD_VALSIZE:
    // No sound tree is deep enough to fill a cursor's stack (branch pages
    // that lead back up do), and no sound page overflows when a change
    // adds to it as it measured: both come from damaged pages.
    case MDB_CURSOR_FULL:
    case MDB_PAGE_FULL:
      return Status::class9(kErrDamaged);
    case MDB_MAP_FULL:
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return Status::class9(kErrDiskFull);
    case MDB_READERS_FULL:
    case MDB_DBS_FULL:
    case MDB_TXN_FULL:
    case ENOMEM:
      return Status::class9(kErrResource);
    case EACCES:
    case EROFS:
      return kOpenModeRefused;
    case ENOENT:
      return kFileNotFound;
    case ELOOP:  // the storage's lock file is a link (never followed)
      return Status::class9(kErrCompanion);
#ifdef _WIN32
    // The system's own error numbers, which LMDB passes on on Windows.
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Status::class9(kErrDiskFull);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_USER_MAPPED_FILE:  // another process's map in the way
      return Status::class9(kErrResource);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kOpenModeRefused;
    case ERROR_PATH_NOT_FOUND:
      return kFileNotFound;
#endif
    default:
      return Status::class9(kErrIo);
  }
}

CompanionFound find_companion(platform::Handle data, uint64_t base,
                              const char* path) {
  switch (platform::probe_companion(path)) {
    case platform::CompanionKind::kOther:
      return CompanionFound::kNotAFile;
    case platform::CompanionKind::kMissing:
      return platform::kCompanionsReplaceableInUse &&
                     companion_in_use(data, base)
                 ? CompanionFound::kRemovedInUse
                 : CompanionFound::kUsable;
    case platform::CompanionKind::kFile:
      break;
  }
  return CompanionFound::kUsable;
}

bool companion_in_use(platform::Handle data, uint64_t base) {
  return platform::lock_conflicts(data, base, kCompanionSpan,
                                  platform::LockKind::kExclusive);
}

bool companion_publish(platform::Handle data, uint64_t base,
                       platform::Handle companion) {
  uint64_t dev = 0, ino = 0;
  if (!platform::file_identity(companion, &dev, &ino)) return false;
  // Companions lie beside their data file, on its device: the identity is
  // the inode number, with the device folded in for the rare file system
  // that numbers beyond the span.
  const uint64_t id = (ino ^ (dev << 24)) & (kCompanionSpan - 1);
  using platform::LockKind;
  if (!platform::try_lock(data, base + id, 1, LockKind::kShared)) return false;
  if ((id > 0 &&
       platform::lock_conflicts(data, base, id, LockKind::kExclusive)) ||
      (id + 1 < kCompanionSpan &&
       platform::lock_conflicts(data, base + id + 1, kCompanionSpan - id - 1,
                                LockKind::kExclusive))) {
    platform::unlock(data, base + id, 1);
    return false;
  }
  return true;
}

namespace {

// The storage's lock file holds the writers' mutex and the readers' table:
// two processes on different lock files would write the same file at once
// and reuse each other's pages. Before the storage opens (and perhaps
// creates) it: a link there is refused, and a missing one while another
// process has the file open (with the one that was removed) too.
Status check_lock_file_before(platform::Handle h, const char* path) {
  if (!platform::kCompanionsReplaceableInUse) return kOk;
  char lock_path[kMaxPathLength + 8];
  std::snprintf(lock_path, sizeof lock_path, "%s-lock", path);
  return find_companion(h, kCompanionLockBase, lock_path) ==
                 CompanionFound::kUsable
             ? kOk
             : Status::class9(kErrCompanion);
}

// Once the storage is open: the lock file it uses is published, and the
// open refused where another process's environment uses another one.
Status publish_lock_file(Env* e) {
  if (!platform::kCompanionsReplaceableInUse) return kOk;
  mdb_filehandle_t lfd;
  if (mdb_env_get_lockfd(e->env, &lfd) != 0)
    return Status::class9(kErrCompanion);
  if (!companion_publish(e->handle, kCompanionLockBase,
                         static_cast<platform::Handle>(lfd)))
    return Status::class9(kErrCompanion);
  return kOk;
}

void close_env(Env* e) {
  if (LockHint* h = e->hint) {
    platform::unmap_shared(h->page, kHintPageSize);
    platform::close_file(h->handle);  // gives up its slot and its use
    delete h;
  }
  if (e->env) mdb_env_close(e->env);
  // Last: closing the handle gives up the companion identities.
  platform::close_file(e->handle);
  delete e;
}

}  // namespace

Status env_acquire(const char* path, bool create, Env** out) {
  *out = nullptr;
  platform::Err err;
  // Written through for the map-size lock (LMDB opens it for writing too).
  platform::Handle h = platform::open_file(path, kWriteMap, create, &err);
  // On read-only media nobody can change the file: it is read without the
  // storage's lock file (which could be neither created nor changed there).
  bool read_only = false;
  if (h == platform::kInvalidHandle && kWriteMap && !create &&
      err == platform::Err::kNoAccess && platform::read_only_media(path)) {
    h = platform::open_file(path, false, false, &err);
    read_only = h != platform::kInvalidHandle;
  }
  if (h == platform::kInvalidHandle) return status_from_platform(err);
  uint64_t dev = 0, ino = 0;
  if (!platform::file_identity(h, &dev, &ino)) {
    platform::close_file(h);
    return kPermanentError;
  }

  for (Env* e : registry()) {
    if (e->dev == dev && e->ino == ino) {
      platform::close_file(h);
      // The same file, but it may have been cut short in place since.
      if (!holds_its_pages(e->env, path, e->page_size))
        return Status::class9(kErrDamaged);
      // Reader slots of processes that died since keep pages from being
      // reused: clear them on an open now and then, not only in processes
      // that are new to the file.
      int64_t now = platform::monotonic_ms();
      if (now - e->readers_checked_ms >= 1000) {
        int dead = 0;
        mdb_reader_check(e->env, &dead);
        e->readers_checked_ms = now;
      }
      ++e->refs;
      *out = e;
      return kOk;
    }
  }

  // A file cut short is reported before any of it is mapped.
  bool lmdb_pages = false;
  if (counts_pages_past_end(h, &lmdb_pages)) {
    platform::close_file(h);
    return Status::class9(kErrDamaged);
  }
  const bool known =
      lmdb_pages && !read_only && kWriteMap && is_known(dev, ino);
  if (!read_only) {
    Status s = check_lock_file_before(h, path);
    if (!s.ok()) {
      platform::close_file(h);
      return s;
    }
  }

  // A file is first opened with its pages written by system calls: that
  // open changes nothing in a file that turns out to be damaged or foreign.
  // Only a file of this engine is then opened again with its map written
  // in place, which sets its length to the map's.
  bool sync_full = settings().sync_full;
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (sync_full ? 0 : MDB_NOSYNC);
  if (read_only) flags |= MDB_RDONLY | MDB_NOLOCK;
  MDB_env* env = nullptr;
  int rc = open_storage(h, path, flags | (known ? MDB_WRITEMAP : 0), &env);
  if (known && rc == ENOSPC) rc = open_storage(h, path, flags, &env);
  Env* e = nullptr;
  if (rc == 0) {
    int dead = 0;
    if (!read_only) mdb_reader_check(env, &dead);  // slots of dead readers
    // The open read both meta pages from the file, so they are there.
    MDB_stat st;
    mdb_env_stat(env, &st);
    if (!holds_its_pages(env, path, st.ms_psize)) {
      mdb_env_close(env);
      platform::close_file(h);
      return Status::class9(kErrDamaged);
    }
    e = new Env;
    e->handle = h;
    e->page_size = st.ms_psize;
    e->readers_checked_ms = platform::monotonic_ms();
    e->env = env;
    e->dev = dev;
    e->ino = ino;
    e->sync_full = sync_full;
    e->read_only = read_only;
    std::strncpy(e->path, path, kMaxPathLength);
    rc = open_databases(e, create);
    if (rc == 0 && kWriteMap && !read_only && !known) {
      mdb_env_close(env);
      e->env = nullptr;
      rc = open_storage(h, path, flags | MDB_WRITEMAP, &e->env);
      // Where the disk cannot hold the map's blocks, the pages are written
      // with system calls instead, which report a full disk as an error
      // (a store into a map page that the disk cannot back would kill the
      // process).
      if (rc == ENOSPC) rc = open_storage(h, path, flags, &e->env);
      if (rc == 0) rc = open_databases(e, false);
    } else if (rc == 0 && kMapSetsLength && !read_only) {
      rc = widen_map(e);
    }
    if (rc != 0 && e->env) mdb_env_close(e->env);
  }
  if (rc != 0) {
    forget_known(dev, ino);
    platform::close_file(h);
    delete e;
    return status_from_mdb(rc);
  }
  if (!read_only) remember_known(dev, ino);
  Status s = read_only ? kOk : publish_lock_file(e);
  if (s.ok() && !read_only) {
    s = hint_attach(path, h, &e->hint);  // a file of this engine only
  }
  if (!s.ok()) {
    close_env(e);
    return s;
  }
  e->refs = 1;
  registry().push_back(e);
  *out = e;
  return kOk;
}

void env_release(Env* e) {
  // The environment goes with the last open of its file in the process:
  // its handles, its map and its companions' identities with it, so that a
  // long-running process keeps nothing of the files it no longer uses (and
  // a removed file's space is given back).
  if (e == nullptr || e->refs == 0) return;
  if (--e->refs > 0) return;
  auto& r = registry();
  r.erase(std::find(r.begin(), r.end(), e));
  close_env(e);
}

bool env_grow(Env* e) {
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  uint64_t cur = info.me_mapsize;
  uint64_t limit =
      sizeof(void*) == 8 ? (uint64_t{1} << 44) : (uint64_t{1536} << 20);
  if (cur >= limit) return false;
  uint64_t next = cur * 2 > limit ? limit : cur * 2;
  MapLock lock(e->handle);
  if (kMapSetsLength) {
    // Another process may have grown the file further already.
    uint64_t length = file_length(e->handle);
    if (length > next) next = length;
  }
#ifdef _WIN32
  return grow_map(e, cur, next);
#else
  unsigned flags = 0;
  mdb_env_get_flags(e->env, &flags);
  if (flags & MDB_WRITEMAP) {
    // The new pages' blocks are reserved before the map reaches them. On
    // a disk that cannot hold the whole step, smaller steps are tried, so
    // that space freed later is used as soon as a few pages fit.
    const uint64_t least = std::max<uint64_t>(16 * e->page_size, 64 << 10);
    uint64_t step = next - cur;
    while (!platform::reserve(e->handle, cur + step, nullptr)) {
      if (step <= least) return false;
      step = std::max(least, step / 2);
    }
    next = std::max(cur + step, file_length(e->handle));
  }
  if (mdb_env_set_mapsize(e->env, next) == 0) return true;
  // No map of the new size could be made: map the file as it was, so that
  // the environment stays usable (the change that needed room then fails).
  mdb_env_set_mapsize(e->env, std::max(cur, file_length(e->handle)));
  return false;
#endif
}

void env_adopt_size(Env* e) {
  if (!kMapSetsLength) {
    mdb_env_set_mapsize(e->env, 0);  // the size the file's meta page names
    return;
  }
  // The file's length is the largest map in use.
  MapLock lock(e->handle);
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  uint64_t length = file_length(e->handle);
  uint64_t size = length > info.me_mapsize ? length : info.me_mapsize;
#ifdef _WIN32
  // Where the larger map does not fit, the old one stays and the
  // transaction that needed it fails.
  if (!map_fits(size)) return;
#endif
  mdb_env_set_mapsize(e->env, size);
}

int env_begin_write(Env* e, MDB_txn** txn) {
  int rc = mdb_txn_begin(e->env, nullptr, 0, txn);
  // Other processes may grow the map again between the adoption and the
  // next try: adopt as often as it takes, within reason.
  for (int tries = 0; rc == MDB_MAP_RESIZED && tries < 64; ++tries) {
    env_adopt_size(e);
    rc = mdb_txn_begin(e->env, nullptr, 0, txn);
  }
  return rc;
}

}  // namespace kalvoio::engine
