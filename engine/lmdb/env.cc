// The process's LMDB environments (env.h): one per data file, shared by
// every open of that file in the process.
//
// Map of this file:
//   the registry        the process's environments (forgotten after fork)
//   the map and pages   default map size, the file's length and its pages
//                       past the end, files known to hold their pages
//   opening             open_storage, open_databases, status_from_mdb
//   companions          companion identities (find/in use/publish), the
//                       storage's lock file checked before it is used
//   env_acquire/release an environment found or opened, and let go
//   growth              env_grow, env_adopt_size (MDB_MAP_FULL/RESIZED)
//   transactions        env_begin_write, env_begin_read
//   the commit          the durable mark, syncs of the data file, the
//                       sealed meta page (seal_previous), env_commit
#include "engine/lmdb/env.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/lmdb/layout.h"
#include "engine/lmdb/lock_hint.h"
#include "engine/platform.h"
#include "engine/platform_status.h"

namespace kalvoio::engine {
namespace {

// Never destroyed: the environments outlive every static object that may
// still close a file at exit, and stay reachable (not leaked) until the
// process ends.
std::vector<Env*>& registry() {
  static std::vector<Env*>* r = new std::vector<Env*>;
  return *r;
}

// A child of fork() must not use its parent's environments: it forgets
// them (without closing, which would disturb the parent's locks).
void forget_after_fork() { registry().clear(); }
struct ForkGuard {
  ForkGuard() { platform::at_fork_child(forget_after_fork); }
} fork_guard;

// Pages written in the map itself (where the platform does that) set the
// file's length to the map's, so the map starts small and doubles when
// full; the file is at most about twice its data. See platform.h.
constexpr bool kWriteMap = platform::kMapWrittenInPlace;

int seal_previous(MDB_env*, void* ctx, size_t txnid);

uint64_t default_map_size(const StorageOptions& o) {
  if (o.map_size) return o.map_size;
  return uint64_t{1} << 20;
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
    locked_ = h_ != platform::kInvalidHandle &&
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
// LMDB's. A sealed meta page (behind the fields, at kSeal: a magic, a
// count and its transaction's number) that counts pages past the end is a
// commit that a power loss cut short: the storage's open takes it back,
// and the previous meta page then counts.
bool counts_pages_past_end(platform::Handle h, bool* lmdb = nullptr) {
  if (lmdb) *lmdb = false;
  constexpr size_t W = sizeof(size_t);
  constexpr size_t kFlags = W + 2, kMeta = W + 8;
  constexpr size_t kPageSize = kMeta + 8 + 2 * W;
  constexpr size_t kLastPage = kMeta + 24 + 12 * W, kTxnId = kLastPage + W;
  constexpr size_t kSeal = kTxnId + W;
  constexpr uint32_t kSealMagic = 0x5EA1C0DE;
  unsigned char meta[2][kSeal + 16];
  uint64_t page_size = 0, last[2] = {}, txn[2] = {};
  bool sealed[2] = {};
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
    uint32_t seal_magic;
    uint64_t seal_txn;
    std::memcpy(&seal_magic, meta[i] + kSeal, 4);
    std::memcpy(&seal_txn, meta[i] + kSeal + 8, 8);
    sealed[i] = seal_magic == kSealMagic && seal_txn == txn[i];
  }
  const int newest = txn[1] > txn[0] ? 1 : 0;
  if (lmdb) *lmdb = true;
  const uint64_t length = file_length(h);
  if (length >= (last[newest] + 1) * page_size) return false;
  return !sealed[newest] || length < (last[1 - newest] + 1) * page_size;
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
                 uint64_t default_map, MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  mdb_env_set_maxdbs(env, layout::kMaxDatabases);
  mdb_env_set_maxreaders(env, 1024);
  {
    MapLock lock(h);
    uint64_t map = default_map, length = file_length(h);
    // Windows: this open is the only one, and it sets the file's length to
    // the map's. A file that is not yet known to be of this engine is
    // mapped at exactly its length, which changes nothing (widen_map gives
    // it the default once it is known).
    if (!kWriteMap && length > 0) map = length;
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
int widen_map(Env* e, uint64_t default_map) {
  MapLock lock(e->handle);
  uint64_t map = default_map;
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
        rc = env_commit(e, txn);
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
    // Also the engine's own word that a map's blocks could not be reserved.
    case ENOSPC:
      return Status::class9(kErrDiskFull);
    case MDB_READERS_FULL:
    case MDB_DBS_FULL:
    case MDB_TXN_FULL:
    case ENOMEM:  // the storage's own allocations, on every platform
      return Status::class9(kErrResource);
    default:
      break;
  }
  // The system's error codes, which the storage passes on.
  platform::Err err = platform::err_from_code(rc);
  // The storage's lock file is a link (never followed).
  if (err == platform::Err::kIsLink) return Status::class9(kErrCompanion);
  return status_from_platform(err);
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
  companion_path(lock_path, sizeof lock_path, path, kLockCompanion);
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

Status env_acquire(const char* path, bool create, const StorageOptions& options,
                   Env** out) {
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
  bool sync_full = options.sync_full;
  // The map without read-ahead (MDB_NORDAHEAD: the map is advised as read
  // at random). With read-ahead the kernel fills the page cache behind the
  // map in large pages, up to 2 MiB each; a store into a map written in
  // place then marks the whole large page dirty, and its writing back
  // writes all of it. A write that changes a dozen tree pages of 4 KiB
  // scattered through a large file then has up to a dozen times 2 MiB
  // written back, which made the disk the bound once the dirty pages
  // outgrew what the kernel lets stay dirty (10^7 records). Without
  // read-ahead every fault brings one page of 4 KiB, and a B-tree's
  // reads are at random anyway.
  //
  // Under sync full a change is made durable by one sync after the writer
  // lock is gone (env_commit): the commit seals its meta page (the pages it
  // wrote, each with a hash) and does not sync the map first. It keeps the
  // file sound at a power loss whenever it comes: before a meta page is
  // written the previous transaction is on disk whole (seal_previous), a
  // transaction only writes pages that neither of the last two meta pages
  // uses, and the first open after a power loss takes back a newest meta
  // page whose seal does not hold, so the one before it names a sound tree.
  // A transaction too large for a seal syncs its pages before it writes its
  // meta page, as does every commit under KALVOIO_SYNC=grouped; serial keeps
  // both syncs under the writer lock. Where the map is not written in place
  // (Windows) the storage syncs both itself, as before.
  const bool sync_grouped = sync_full && kWriteMap && !options.sync_serial;
  const bool sync_sealed = sync_grouped && !options.sync_unsealed;
  const unsigned sync_flags = !sync_full     ? MDB_NOSYNC
                              : sync_grouped ? MDB_NOMETASYNC
                                             : 0;
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD | sync_flags;
  if (read_only) flags |= MDB_RDONLY | MDB_NOLOCK;
  MDB_env* env = nullptr;
  const uint64_t default_map = default_map_size(options);
  int rc = open_storage(h, path, flags | (known ? MDB_WRITEMAP : 0),
                        default_map, &env);
  if (known && rc == ENOSPC)
    rc = open_storage(h, path, flags, default_map, &env);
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
    e->sync_grouped = sync_grouped;
    e->read_only = read_only;
    std::strncpy(e->path, path, kMaxPathLength);
    rc = open_databases(e, create);
    if (rc == 0 && kWriteMap && !read_only && !known) {
      mdb_env_close(env);
      e->env = nullptr;
      rc = open_storage(h, path, flags | MDB_WRITEMAP, default_map, &e->env);
      // Where the disk cannot hold the map's blocks, the pages are written
      // with system calls instead, which report a full disk as an error
      // (a store into a map page that the disk cannot back would kill the
      // process).
      if (rc == ENOSPC) rc = open_storage(h, path, flags, default_map, &e->env);
      if (rc == 0) rc = open_databases(e, false);
    } else if (rc == 0 && !read_only) {
      rc = widen_map(e, default_map);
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
  // Sealed commits where the map is written in place: one sync makes a
  // change durable (env_commit), with the pages and the meta page at once.
  unsigned env_flags = 0;
  mdb_env_get_flags(e->env, &env_flags);
  if (sync_sealed && (env_flags & MDB_WRITEMAP))
    mdb_env_set_seal(e->env, seal_previous, e);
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
  // Another process may have grown the file further already.
  const uint64_t length = file_length(e->handle);
  if (length > next) next = length;
  // The new pages' blocks are reserved before a map written in place
  // reaches them; and a map is asked for only where the address space has
  // room for it (in a 32-bit process that, not the disk, runs out first).
  // Where the whole step cannot be had, smaller steps are tried, so that
  // space freed later is used as soon as a few pages fit.
  unsigned flags = 0;
  mdb_env_get_flags(e->env, &flags);
  const bool in_place = (flags & MDB_WRITEMAP) != 0;
  const uint64_t least =
      in_place ? std::max<uint64_t>(16 * e->page_size, 64 << 10) : 1 << 20;
  uint64_t size = next;
  for (uint64_t step = next - cur;; step = std::max(least, step / 2)) {
    size = std::max(cur + step, length);
    if (platform::address_space_fits(size) &&
        (!in_place || platform::reserve(e->handle, size, nullptr)))
      break;
    if (step <= least) return false;
  }
  if (in_place) size = std::max(size, file_length(e->handle));
  if (mdb_env_set_mapsize(e->env, size) == 0) return true;
  // No map of the new size could be made (no room on the disk for the
  // longer file, where the map sets the length): map the file as it was,
  // so that the environment stays usable and the change that needed room
  // fails.
  mdb_env_set_mapsize(e->env, std::max(cur, file_length(e->handle)));
  return false;
}

void env_adopt_size(Env* e) {
  // The file's length is the largest map in use.
  MapLock lock(e->handle);
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  uint64_t length = file_length(e->handle);
  uint64_t size = length > info.me_mapsize ? length : info.me_mapsize;
  // Where the larger map does not fit, the old one stays and the
  // transaction that needed it fails.
  if (!platform::address_space_fits(size)) return;
  mdb_env_set_mapsize(e->env, size);
}

namespace {

int begin(Env* e, unsigned flags, MDB_txn** txn) {
  int rc = mdb_txn_begin(e->env, nullptr, flags, txn);
  // Other processes may grow the map again between the adoption and the
  // next try: adopt as often as it takes, within reason.
  for (int tries = 0; rc == MDB_MAP_RESIZED && tries < 64; ++tries) {
    env_adopt_size(e);
    rc = mdb_txn_begin(e->env, nullptr, flags, txn);
  }
  if (rc != 0) *txn = nullptr;
  return rc;
}

}  // namespace

int env_begin_write(Env* e, MDB_txn** txn) { return begin(e, 0, txn); }

namespace {

// The durable mark: the newest transaction whose meta page (and so every
// older one's) a completed sync of the data file covered, in the low bits,
// under a tag of the data file's identity, so that a mark left by the
// processes of another file of the same name (one that replaced it) is
// never taken for this file's.
constexpr int kMarkTxnBits = 44;
constexpr uint64_t kMarkTxnMask = (uint64_t{1} << kMarkTxnBits) - 1;

uint64_t mark_tag(const Env* e) {
  uint64_t x =
      (e->dev * 0x9E3779B97F4A7C15ull) ^ (e->ino + 0x632BE59BD9B4E019ull);
  x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
  return (x ^ (x >> 32)) << kMarkTxnBits;
}

std::atomic_ref<uint64_t> mark_of(Env* e) {
  return std::atomic_ref<uint64_t>(*e->hint->synced);
}

bool covered(Env* e, uint64_t txnid) {
  if (e->hint == nullptr || txnid > kMarkTxnMask) return false;
  const uint64_t m = mark_of(e).load(std::memory_order_acquire);
  return (m & ~kMarkTxnMask) == mark_tag(e) && (m & kMarkTxnMask) >= txnid;
}

void mark_synced(Env* e, uint64_t txnid) {
  if (e->hint == nullptr || txnid > kMarkTxnMask) return;
  const uint64_t tag = mark_tag(e), want = tag | txnid;
  auto mark = mark_of(e);
  uint64_t m = mark.load(std::memory_order_relaxed);
  while (!((m & ~kMarkTxnMask) == tag && (m & kMarkTxnMask) >= txnid) &&
         !mark.compare_exchange_weak(m, want, std::memory_order_acq_rel)) {
  }
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long this process's syncs of data files take, in microseconds (a
// running mean): it bounds the wait for another process's sync.
int64_t g_sync_us = 0;

// Syncs the data file; 0 or an LMDB-style error code.
int sync_data(Env* e) {
  const int64_t from = now_us();
  platform::Err err = platform::Err::kOther;
  const bool ok = platform::sync_file(e->handle, &err);
  const int64_t took = now_us() - from;
  g_sync_us = g_sync_us == 0 ? took : (7 * g_sync_us + took) / 8;
  if (ok) return 0;
  return err == platform::Err::kNoSpace ? ENOSPC : EIO;
}

// Called by a sealed commit before it writes its meta page: the previous
// transaction must be on disk first, pages and meta page, so that of the
// two meta pages the one not being written is always sound on the disk.
// The previous transaction's process is usually syncing it at this moment
// (after it let go of the writer lock): waiting for that sync is shorter
// than a sync of this process's own, which the disk would serve after it.
// The wait is short and bounded (twice a sync's usual time): where the sync
// does not come (its process died first, or is slow) this process syncs.
int seal_previous(MDB_env*, void* ctx, size_t txnid) {
  Env* e = static_cast<Env*>(ctx);
  if (covered(e, txnid)) return 0;
  if (e->hint != nullptr) {
    const int64_t limit = std::clamp<int64_t>(2 * g_sync_us, 100, 20000);
    const int64_t from = now_us();
    while (now_us() - from < limit) {
      std::this_thread::yield();
      if (covered(e, txnid)) return 0;
    }
  }
  const int rc = sync_data(e);
  if (rc == 0) mark_synced(e, txnid);
  return rc;
}

}  // namespace

int env_commit(Env* e, MDB_txn* txn) {
  const uint64_t id = mdb_txn_id(txn);
  int rc = mdb_txn_commit(txn);
  if (rc != 0 || !e->sync_grouped) return rc;
  // The newest transaction whose meta page is written now (this sync
  // covers it too); older than this one when the commit wrote nothing (a
  // batch whose every record was refused), which leaves nothing to sync,
  // and the number to the next commit.
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint64_t newest = info.me_last_txnid;
  if (newest < id) return 0;
  // The commit made every earlier transaction durable before it wrote
  // this one's meta page (a sealed commit through seal_previous, another by
  // syncing the map).
  mark_synced(e, id - 1);
  if (covered(e, id)) return 0;
  // A failed sync leaves the change in the file but not known to be on
  // disk: the caller hears of the failure, not "done".
  if (const int sync_rc = sync_data(e); sync_rc != 0) return sync_rc;
  mark_synced(e, newest);
  return 0;
}
int env_begin_read(Env* e, MDB_txn** txn) { return begin(e, MDB_RDONLY, txn); }

}  // namespace kalvoio::engine
