#include "engine/env.h"

#include <errno.h>
#include <pthread.h>

#include <cstring>
#include <vector>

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

// A child of fork() must not use its parent's environments: it forgets
// them (without closing, which would disturb the parent's locks).
void forget_after_fork() { registry().clear(); }
struct ForkGuard {
  ForkGuard() { pthread_atfork(nullptr, nullptr, forget_after_fork); }
} fork_guard;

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

uint64_t default_map_size() {
  if (settings().map_size) return settings().map_size;
  if (kWriteMap) return uint64_t{1} << 20;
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
    locked_ = kWriteMap && h_ != platform::kInvalidHandle &&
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

const char* kKeyDbNames[kMaxKeys] = {"k0", "k1", "k2", "k3",
                                     "k4", "k5", "k6", "k7"};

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
// at least the default size and never below the file's length.
int open_storage(platform::Handle h, const char* path, unsigned flags,
                 MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  mdb_env_set_maxdbs(env, kMaxKeys + 2);
  mdb_env_set_maxreaders(env, 1024);
  {
    MapLock lock(h);
    uint64_t map = default_map_size(), length = file_length(h);
    mdb_env_set_mapsize(env, map > length ? map : length);
    rc = mdb_env_open(env, path, flags, 0664);
  }
  if (rc != 0) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

// The meta database and one database per key. A file of this engine has
// them all; a new (empty) file gets them in its first transaction when
// `create`.
int open_databases(Env* e, bool create) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, "meta", 0, &e->meta);
    for (int k = 0; rc == 0 && k < kMaxKeys; ++k)
      rc = mdb_dbi_open(txn, kKeyDbNames[k], 0, &e->keys[k]);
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
               : mdb_dbi_open(txn, "meta", MDB_CREATE, &e->meta);
      for (int k = 0; rc == 0 && k < kMaxKeys; ++k)
        rc = mdb_dbi_open(txn, kKeyDbNames[k], MDB_CREATE, &e->keys[k]);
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
    case MDB_CURSOR_FULL:
    case MDB_PAGE_FULL:
    case ENOMEM:
      return Status::class9(kErrResource);
    case EACCES:
    case EROFS:
      return kOpenModeRefused;
    case ENOENT:
      return kFileNotFound;
    default:
      return Status::class9(kErrIo);
  }
}

Status env_acquire(const char* path, bool create, Env** out) {
  *out = nullptr;
  platform::Err err;
  // Written through for the map-size lock (LMDB opens it for writing too).
  platform::Handle h = platform::open_file(path, kWriteMap, create, &err);
  if (h == platform::kInvalidHandle) {
    switch (err) {
      case platform::Err::kNotFound:
        return kFileNotFound;
      case platform::Err::kNoAccess:
        return kOpenModeRefused;
      case platform::Err::kIsDirectory:
        return kPermanentError;
      case platform::Err::kNoSpace:
        return Status::class9(kErrDiskFull);
      default:
        return kPermanentError;
    }
  }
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

  // A file is first opened with its pages written by system calls: that
  // open changes nothing in a file that turns out to be damaged or foreign.
  // Only a file of this engine is then opened again with its map written
  // in place, which sets its length to the map's.
  bool sync_full = settings().sync_full;
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (sync_full ? 0 : MDB_NOSYNC);
  MDB_env* env = nullptr;
  int rc = open_storage(h, path, flags, &env);
  Env* e = nullptr;
  if (rc == 0) {
    int dead = 0;
    mdb_reader_check(env, &dead);  // clear slots of readers that died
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
    std::strncpy(e->path, path, kMaxPathLength);
    rc = open_databases(e, create);
    if (rc == 0 && kWriteMap) {
      mdb_env_close(env);
      e->env = nullptr;
      rc = open_storage(h, path, flags | MDB_WRITEMAP, &e->env);
      if (rc == 0) rc = open_databases(e, false);
    }
    if (rc != 0 && e->env) mdb_env_close(e->env);
  }
  if (rc != 0) {
    platform::close_file(h);
    delete e;
    return status_from_mdb(rc);
  }
  e->hint = hint_attach(path);  // a file of this engine only
  e->refs = 1;
  registry().push_back(e);
  *out = e;
  return kOk;
}

void env_release(Env* e) {
  // The environment stays for the life of the process: files that are
  // opened and closed call after call keep their map and handles.
  if (e && e->refs > 0) --e->refs;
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
  if (kWriteMap) {
    // Another process may have grown the file further already.
    uint64_t length = file_length(e->handle);
    if (length > next) next = length;
  }
  return mdb_env_set_mapsize(e->env, next) == 0;
}

void env_adopt_size(Env* e) {
  if (!kWriteMap) {
    mdb_env_set_mapsize(e->env, 0);  // the size the file's meta page names
    return;
  }
  // The file's length is the largest map in use.
  MapLock lock(e->handle);
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  uint64_t length = file_length(e->handle);
  mdb_env_set_mapsize(e->env,
                      length > info.me_mapsize ? length : info.me_mapsize);
}

int env_begin_write(Env* e, MDB_txn** txn) {
  int rc = mdb_txn_begin(e->env, nullptr, 0, txn);
  if (rc == MDB_MAP_RESIZED) {
    env_adopt_size(e);
    rc = mdb_txn_begin(e->env, nullptr, 0, txn);
  }
  return rc;
}

}  // namespace kalvoio::engine
