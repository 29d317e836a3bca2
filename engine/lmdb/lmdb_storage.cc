// Indexed files on LMDB.
//
// Storage of one indexed file: one LMDB data file with named databases, as
// layout.h lays them out (the records under their prime keys, each with its
// identity and places among duplicates, and one database per alternate
// key). Every change is one LMDB write transaction (a batch write: one for
// the whole batch), so a process killed at any instant leaves the records
// and their alternate keys in agreement.
//
// Sharing and record locks are byte-range locks on each open's own handle
// of the data file (env.h names the bytes); the file's lock hint
// (lock_hint.h) spares reads the kernel's lock test while nobody holds a
// record lock.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/lmdb/lmdb_file.h"
#include "engine/lmdb/lock_hint.h"

namespace kalvoio::engine {
namespace {

using layout::identity_of;
using layout::place_of;
using layout::store_key;

inline MDB_val val(const void* p, size_t n) {
  return MDB_val{n, const_cast<void*>(p)};
}

// The outcome of a step inside a write transaction: an LMDB code (0 when
// it went through), or a status of the engine's own that refuses the
// change and aborts the transaction.
struct Step {
  int rc = 0;
  Status refused = kOk;
  bool is_refusal() const { return rc == kRefused; }
  static constexpr int kRefused = -1;
  static Step lmdb(int code) { return Step{code, kOk}; }
  static Step refuse(Status s) { return Step{kRefused, s}; }
};

// The offset of the lock byte of record `identity` in the data file.
inline uint64_t lock_offset(uint64_t identity) {
  return kRecordLockBase + (identity & kRecordLockSpan);
}

Status read_stored_def(Env* e, layout::StoredDef* out) {
  MDB_txn* txn = nullptr;
  int rc = env_begin_read(e, &txn);
  if (rc != 0) return status_from_mdb(rc);
  MDB_val k = val(layout::kMetaDefKey, layout::kMetaDefKeyLength), v;
  rc = mdb_get(txn, e->meta, &k, &v);
  Status s = kOk;
  if (rc == MDB_NOTFOUND) {
    s = Status::class9(kErrNotEngineFile);
  } else if (rc != 0) {
    s = status_from_mdb(rc);
  } else {
    switch (layout::decode_definition(v.mv_data, v.mv_size, out)) {
      case layout::Decoded::kOk:
        break;
      case layout::Decoded::kForeign:
        s = Status::class9(kErrNotEngineFile);
        break;
      case layout::Decoded::kDamaged:
        s = Status::class9(kErrDamaged);
        break;
    }
  }
  mdb_txn_abort(txn);
  return s;
}

// Runs `body` (a Step from the transaction) in a write transaction, growing
// the map and retrying when it is full. On success the status is "00" or
// what the body set in *st.
template <typename Body>
Status in_write_txn(Env* e, Body body) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = env_begin_write(e, &txn);
    if (rc != 0) return status_from_mdb(rc);
    Status st = kOk;
    Step step = body(txn, &st);
    if (step.is_refusal()) {
      mdb_txn_abort(txn);
      return step.refused;
    }
    rc = step.rc;
    if (rc == 0)
      rc = env_commit(e, txn);
    else
      mdb_txn_abort(txn);
    if (rc == 0) return st;
    if (rc == MDB_MAP_FULL && env_grow(e)) continue;
    return status_from_mdb(rc);
  }
  return Status::class9(kErrDiskFull);
}

Status open_lock_handle(LmdbFile* f, bool need_write) {
  platform::Err err;
  f->lock_handle = platform::open_file(f->path, true, false, &err);
  if (f->lock_handle == platform::kInvalidHandle && !need_write)
    f->lock_handle = platform::open_file(f->path, false, false, &err);
  if (f->lock_handle == platform::kInvalidHandle)
    return status_from_platform(err);
  return kOk;
}

void stored_to_def(const layout::StoredDef& s, FileDef* d) {
  d->organisation = Organisation::kIndexed;
  d->record_length = s.record_length;
  layout::keys_from_stored(s, d);
}

}  // namespace

// ---------------------------------------------------------------- sharing

Status acquire_sharing(platform::Handle h, const Sharing& sharing) {
  using platform::LockKind;
  if (sharing.exclusive) {
    return platform::try_lock(h, kShareBytePresence, 1, LockKind::kExclusive)
               ? kOk
               : kFileShared;
  }
  if (!platform::try_lock(h, kShareBytePresence, 1, LockKind::kShared))
    return kFileShared;
  // Writers announce themselves on one byte, input opens that allow no
  // writers on another; each side takes its own byte first and then looks
  // at the other's, so that of two racing opens at least one sees the
  // other.
  uint64_t mine = 0, theirs = 0;
  if (sharing.writes) {
    mine = kShareByteWriters;
    theirs = kShareByteReadOnly;
  } else if (sharing.refuses_writers) {
    mine = kShareByteReadOnly;
    theirs = kShareByteWriters;
  } else {
    return kOk;
  }
  if (!platform::try_lock(h, mine, 1, LockKind::kShared) ||
      platform::lock_conflicts(h, theirs, 1, LockKind::kExclusive)) {
    release_sharing(h);
    return kFileShared;
  }
  return kOk;
}

void release_sharing(platform::Handle h) {
  platform::unlock(h, kShareBytePresence, 4);
}

bool looks_like_lmdb(const char* path, Status* failure) {
  if (failure) *failure = kOk;
  platform::Err err;
  platform::Handle h = platform::open_file(path, false, false, &err);
  // A file that cannot be read cannot be told to be anything: the caller
  // learns why, instead of taking it for a plain file (which an output
  // open would then replace).
  auto io_failure = [&](platform::Err e) {
    if (failure) *failure = status_from_platform(e);
    return false;
  };
  if (h == platform::kInvalidHandle) return io_failure(err);
  unsigned char head[32];
  int64_t n = platform::read_at(h, head, sizeof head, 0);
  platform::close_file(h);
  if (n < 0) return io_failure(platform::Err::kOther);
  if (n < 24) return false;
  const uint32_t magic = 0xBEEFC0DE;
  for (int off : {16, 12}) {
    uint32_t m;
    std::memcpy(&m, head + off, 4);
    if (m == magic) return true;
  }
  return false;
}

// ------------------------------------------------------------------- open

LmdbFile::LmdbFile(Backing b, const FileDef& d, const char* file_path,
                   OpenMode m)
    : backing(b), def(d), mode(m) {
  std::snprintf(path, sizeof path, "%s", file_path);
  kept.owner = this;
  kept.release = [](KeptSnapshot* s) {
    mdb_txn_reset(static_cast<LmdbFile*>(s->owner)->rtxn);
  };
}

LmdbFile::~LmdbFile() {
  if (backing == Backing::kIndexed) close_indexed();
}

Status LmdbFile::take_sharing(const Sharing& sharing) {
  return acquire_sharing(lock_handle, sharing);
}

Status LmdbFile::open_indexed(const Sharing& sharing, bool exists,
                              StoredFacts* facts) {
  Status s = env_acquire(path, mode == OpenMode::kOutput, &env);
  if (!s.ok()) {
    env = nullptr;
    // A file this open created and could not make (a full disk, a failed
    // write) is not left behind without its two first pages, where it
    // would answer as a foreign file to every later open, "15" included.
    uint64_t left = 0;
    if (!exists && platform::probe(path, &left) == platform::PathKind::kFile &&
        left < 8192)
      platform::remove_file(path);
    return s;
  }
  // From here on the destructor gives everything back.
  env_prev = nullptr;
  env_next = env->opens;
  if (env->opens) env->opens->env_prev = this;
  env->opens = this;
  if (env->read_only && mode != OpenMode::kInput) return kOpenModeRefused;

  layout::StoredDef stored;
  bool view = def.organisation == Organisation::kRecordSequential;
  if (mode != OpenMode::kOutput) {
    s = read_stored_def(env, &stored);
    if (!s.ok()) return s;
    FileDef on_file{};
    stored_to_def(stored, &on_file);
    if (!view && !definitions_match(on_file, def)) return kAttributeConflict;
    if (view) {
      // The view reads the records of the indexed file in prime-key order.
      layout::keys_from_stored(stored, &def);
    }
    facts->stored = on_file;
  } else {
    stored = layout::stored_from(def);
    facts->stored = def;
  }
  facts->indexed = true;
  s = open_lock_handle(this, mode != OpenMode::kInput);
  if (s.ok()) s = take_sharing(sharing);
  if (!s.ok()) return s;
  // A remove (or a rebuild's replacement) holds the file alone while its
  // name goes: an open that came by the file before then and got its
  // sharing only after must not go on with a file nobody else finds.
  uint64_t dev = 0, ino = 0;
  if (!platform::file_identity(lock_handle, &dev, &ino) || dev != env->dev ||
      ino != env->ino || !platform::names_file(path, lock_handle)) {
    name_moved = true;
    return kFileNotFound;
  }

  if (mode == OpenMode::kOutput) {
    // Empty the file and store the new definition in one transaction.
    Env* e = env;
    s = in_write_txn(e, [&](MDB_txn* txn, Status*) -> Step {
      for (int k = 0; k < kMaxKeys; ++k) {
        int rc = mdb_drop(txn, e->keys[k], 0);
        if (rc != 0) return Step::lmdb(rc);
      }
      MDB_val k = val(layout::kMetaDefKey, layout::kMetaDefKeyLength);
      MDB_val v = val(&stored, sizeof stored);
      int rc = mdb_put(txn, e->meta, &k, &v, 0);
      if (rc != 0) return Step::lmdb(rc);
      uint64_t first = layout::kFirstSequence;
      k = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength);
      v = val(&first, 8);
      return Step::lmdb(mdb_put(txn, e->meta, &k, &v, 0));
    });
    if (!s.ok()) return s;
    // A file created here is on stable storage only with its directory
    // entry.
    if (!exists && env->sync_full) platform::sync_directory_of(path);
  }

  int rc = env_begin_read(env, &rtxn);
  if (rc != 0) return status_from_mdb(rc);
  mdb_txn_reset(rtxn);
  header_length = layout::header_length(def.key_count);
  return kOk;
}

void LmdbFile::close_indexed() {
  import_abort();
  snapshot_forget(&kept);
  for (auto& c : cursors) {
    if (c) mdb_cursor_close(c);
    c = nullptr;
  }
  if (rtxn) mdb_txn_abort(rtxn);
  rtxn = nullptr;
  if (lock_handle != platform::kInvalidHandle) {
    // Closing our own descriptor drops this open's sharing and record
    // locks, and nothing of any other open.
    platform::close_file(lock_handle);
    lock_handle = platform::kInvalidHandle;
    locks_held = false;
  }
  withdraw();
  if (env) {
    if (env_prev) env_prev->env_next = env_next;
    if (env_next) env_next->env_prev = env_prev;
    if (env->opens == this) env->opens = env_next;
    env_prev = env_next = nullptr;
    env_release(env);
  }
  env = nullptr;
}

Status LmdbFile::close() {
  if (backing == Backing::kPlain) return seq_close();
  close_indexed();
  return kOk;
}

// ------------------------------------------------------------------ reads

Status LmdbFile::begin_read() {
  uint8_t st = kept.state.load(std::memory_order_acquire);
  if (st == kSnapshotKept) {
    if (kept.state.compare_exchange_strong(st, kSnapshotInUse,
                                           std::memory_order_acq_rel)) {
      // Kept since the last call: still good while nothing was committed.
      if (snapshot_is_newest()) {
        reading = true;
        return kOk;
      }
      mdb_txn_reset(rtxn);
      st = kSnapshotInUse;
    }
  }
  // The keeper thread is letting it go this instant: it is done at once.
  while (st == kSnapshotReleasing) {
    std::this_thread::yield();
    st = kept.state.load(std::memory_order_acquire);
  }
  kept.state.store(kSnapshotInUse, std::memory_order_relaxed);
  ++generation;
  read_failed = false;
  int rc = mdb_txn_renew(rtxn);
  if (rc != 0) {
    // The map grew in another process (or the handle is unusable): take a
    // fresh read transaction on the adopted size.
    mdb_txn_abort(rtxn);
    rtxn = nullptr;
    for (auto& c : cursors) {
      if (c) mdb_cursor_close(c);
      c = nullptr;
    }
    if (rc == MDB_MAP_RESIZED) env_adopt_size(env);
    rc = env_begin_read(env, &rtxn);
    if (rc != 0) {
      kept.state.store(kSnapshotNone, std::memory_order_relaxed);
      return status_from_mdb(rc);
    }
  }
  reading = true;
  return kOk;
}

void LmdbFile::end_read() {
  if (!reading) return;
  reading = false;
  if (snapshots_kept() && !read_failed) {
    kept.uses.store(kept.uses.load(std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
    kept.state.store(kSnapshotKept, std::memory_order_seq_cst);
    snapshot_watch(&kept);
    snapshot_kept_now();
  } else {
    mdb_txn_reset(rtxn);
    kept.state.store(kSnapshotNone, std::memory_order_relaxed);
  }
}

MDB_cursor* LmdbFile::cursor(int k) {
  MDB_cursor*& c = cursors[k];
  if (c != nullptr && cursor_generation[k] == generation) return c;
  if (c == nullptr) {
    if (mdb_cursor_open(rtxn, env->keys[k], &c) != 0) c = nullptr;
  } else if (mdb_cursor_renew(rtxn, c) != 0) {
    mdb_cursor_close(c);
    c = nullptr;
    if (mdb_cursor_open(rtxn, env->keys[k], &c) != 0) c = nullptr;
  }
  cursor_generation[k] = generation;
  cursor_placed[k] = false;
  return c;
}

bool LmdbFile::snapshot_is_newest() {
  MDB_envinfo info;
  mdb_env_info(env->env, &info);
  return mdb_txn_id(rtxn) == info.me_last_txnid;
}

Status LmdbFile::seek(int k, Seek how, const void* key, size_t key_length,
                      unsigned flags, Entry* out) {
  MDB_cursor* c;
  if (how == Seek::kNext || how == Seek::kPrevious || how == Seek::kCurrent) {
    c = cursors[k];
  } else {
    c = cursor(k);
  }
  if (!c) return Status::class9(kErrResource);
  MDB_val mk = val(key, key_length), v;
  int rc = 0;
  switch (how) {
    case Seek::kFirst:
      rc = mdb_cursor_get(c, &mk, &v, MDB_FIRST);
      break;
    case Seek::kLast:
      rc = mdb_cursor_get(c, &mk, &v, MDB_LAST);
      break;
    case Seek::kAtLeast:
      // A read next in a kept snapshot finds the cursor where the last
      // call left it: one step instead of a search from the root.
      rc = cursor_placed[k] ? mdb_cursor_get(c, &mk, &v, MDB_GET_CURRENT)
                            : MDB_NOTFOUND;
      if (rc != 0 || mk.mv_size != key_length ||
          std::memcmp(mk.mv_data, key, key_length) != 0) {
        mk = val(key, key_length);
        rc = mdb_cursor_get(c, &mk, &v, MDB_SET_RANGE);
      }
      break;
    case Seek::kEqual:
      // A placed cursor makes the storage test the keys at both ends of its
      // leaf before it searches from the root, which a read at random keys
      // (the usual read by key) almost never gains from: the search starts
      // afresh.
      if (cursor_placed[k] && mdb_cursor_renew(rtxn, c) != 0) {
        read_failed = true;
        return Status::class9(kErrResource);
      }
      rc = mdb_cursor_get(c, &mk, &v, k == 0 ? MDB_SET_KEY : MDB_SET_RANGE);
      if (rc == 0 && k > 0 &&
          (mk.mv_size < key_length ||
           std::memcmp(mk.mv_data, key, key_length) != 0))
        rc = MDB_NOTFOUND;
      if (rc == MDB_NOTFOUND) {
        cursor_placed[k] = false;
        return kNotFound;
      }
      break;
    case Seek::kNext:
      rc = mdb_cursor_get(c, &mk, &v, MDB_NEXT);
      break;
    case Seek::kPrevious:
      rc = mdb_cursor_get(c, &mk, &v, MDB_PREV);
      break;
    case Seek::kCurrent:
      rc = mdb_cursor_get(c, &mk, &v, MDB_GET_CURRENT);
      break;
  }
  cursor_placed[k] = rc == 0;
  if (rc == MDB_NOTFOUND) return kAtEnd;
  if (rc != 0) {
    read_failed = true;
    return status_from_mdb(rc);
  }
  out->key = static_cast<const uint8_t*>(mk.mv_data);
  out->key_length = mk.mv_size;
  if (flags & kKeyOnly) return kOk;
  // The record of an alternate key's entry, under the prime key it holds.
  MDB_val rec = v;
  if (k != 0) {
    MDB_val pk = v;
    rc = mdb_get(rtxn, env->keys[0], &pk, &rec);
    if (rc != 0) {
      read_failed = true;
      return status_from_mdb(rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc);
    }
  }
  if (rec.mv_size < header_length) {
    read_failed = true;
    return status_from_mdb(MDB_CORRUPTED);
  }
  out->identity = identity_of(rec.mv_data);
  out->record = static_cast<const char*>(rec.mv_data) + header_length;
  out->record_length = rec.mv_size - header_length;
  return kOk;
}

Status LmdbFile::count(uint64_t* records) {
  if (backing == Backing::kPlain) {
    uint64_t size = 0;
    if (!platform::file_size(data_handle, &size)) return kPermanentError;
    *records = size / def.record_length;
    return kOk;
  }
  Status s = begin_read();
  if (!s.ok()) return s;
  MDB_stat st;
  int rc = mdb_stat(rtxn, env->keys[0], &st);
  if (rc != 0) read_failed = true;
  end_read();
  if (rc != 0) return status_from_mdb(rc);
  *records = st.ms_entries;
  return kOk;
}

size_t LmdbFile::check(void (*report)(void*, const char*), void* ctx) {
  CheckFaults faults{report, ctx};
  if (backing != Backing::kIndexed) return 0;
  if (!begin_read().ok()) {
    faults.add("storage cannot be read", 0);
    return faults.count;
  }
  const FileDef& d = def;
  uint64_t entries[kMaxKeys] = {};
  MDB_cursor* c = cursor(0);
  MDB_val k, v;
  int rc = c ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : MDB_NOTFOUND;
  static thread_local char body[kMaxRecordLength];
  for (; rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    ++entries[0];
    if (v.mv_size != header_length + d.record_length) {
      faults.add("record of the wrong length", 0);
      continue;
    }
    std::memcpy(body, static_cast<char*>(v.mv_data) + header_length,
                d.record_length);
    if (k.mv_size != d.keys[0].length ||
        std::memcmp(k.mv_data, body + d.keys[0].offset, k.mv_size) != 0)
      faults.add("record stored under a prime key it does not hold", 0);
    for (int n = 1; n < d.key_count; ++n) {
      uint64_t place = place_of(v.mv_data, n);
      size_t len = store_key(d, n, body, place, scratch);
      MDB_val ak = val(scratch, len), apk;
      if (mdb_get(rtxn, env->keys[n], &ak, &apk) != 0 ||
          apk.mv_size != k.mv_size ||
          std::memcmp(apk.mv_data, k.mv_data, k.mv_size) != 0)
        faults.add("record without its alternate key entry", n);
    }
  }
  read_failed = true;  // a check's snapshot is not kept
  for (int n = 1; n < d.key_count; ++n) {
    MDB_stat st;
    if (mdb_stat(rtxn, env->keys[n], &st) == 0 && st.ms_entries != entries[0])
      faults.add("alternate key entries without their record", n);
  }
  end_read();
  return faults.count;
}

// ------------------------------------------------------------------ locks

// An open is counted in the file's lock hint from before it takes its first
// record lock until after its last one is gone (lock_hint.h).
bool LmdbFile::announce() {
  if (announced) return true;
  announced = hint_announce(env->hint);
  return announced;
}

void LmdbFile::withdraw() {
  if (!announced) return;
  hint_withdraw(env->hint);
  announced = false;
}

LockCheck LmdbFile::try_lock(uint64_t identity) {
  if (!announce()) return LockCheck::kNoHint;
  if (platform::try_lock(lock_handle, lock_offset(identity), 1,
                         platform::LockKind::kExclusive)) {
    locks_held = true;
    return LockCheck::kFree;
  }
  if (!locks_held) withdraw();
  return LockCheck::kLocked;
}

bool LmdbFile::locked_by_other(uint64_t identity, bool for_change) {
  if (hint_none_locked(env->hint)) return false;  // the kernel is not asked
  if (platform::lock_conflicts(lock_handle, lock_offset(identity), 1,
                               for_change ? platform::LockKind::kExclusive
                                          : platform::LockKind::kShared))
    return true;
  if (!for_change) hint_missed(env->hint);
  return false;
}

bool LmdbFile::wait_lock(uint64_t identity, bool keep, int64_t limit_ms) {
  uint64_t off = lock_offset(identity);
  if ((keep && !announce()) ||
      !platform::wait_lock(
          lock_handle, off, 1,
          keep ? platform::LockKind::kExclusive : platform::LockKind::kShared,
          limit_ms)) {
    if (!locks_held) withdraw();
    return false;
  }
  if (keep) {
    locks_held = true;
  } else {
    platform::unlock(lock_handle, off, 1);
  }
  return true;
}

void LmdbFile::release_locks() {
  if (locks_held && lock_handle != platform::kInvalidHandle) {
    platform::unlock(lock_handle, kRecordLockBase, kRecordLockSpan);
    locks_held = false;
  }
  if (backing == Backing::kIndexed) withdraw();
}

// Of two views of one exclusive lock, only its holder's sees no conflict.
bool LmdbFile::locked_in_this_process(uint64_t identity) {
  if (!env) return false;
  uint64_t off = lock_offset(identity);
  for (const LmdbFile* g = env->opens; g; g = g->env_next) {
    if (g == this || !g->locks_held ||
        g->lock_handle == platform::kInvalidHandle)
      continue;
    if (!platform::lock_conflicts(g->lock_handle, off, 1,
                                  platform::LockKind::kShared) &&
        platform::lock_conflicts(lock_handle, off, 1,
                                 platform::LockKind::kShared))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- changes

namespace {

// Reads the "sequence" counter of the file inside a write transaction.
int next_sequence(MDB_txn* txn, Env* e, uint64_t* seq) {
  MDB_val k = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength), v;
  int rc = mdb_get(txn, e->meta, &k, &v);
  if (rc == MDB_NOTFOUND) {
    *seq = layout::kFirstSequence;
    return 0;
  }
  if (rc != 0) return rc;
  if (v.mv_size != 8) return MDB_CORRUPTED;
  *seq = layout::load_u64(v.mv_data);
  return 0;
}

int store_sequence(MDB_txn* txn, Env* e, uint64_t seq) {
  MDB_val k = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength),
          v = val(&seq, 8);
  return mdb_put(txn, e->meta, &k, &v, 0);
}

// Is there an entry of key `k` (an alternate key) with this value, other
// than the one at place `skip_place`? Searches with the cursor `c` on key
// `k`'s database, which the caller keeps to put the new entry: the put then
// usually finds its place on the page the search ended on.
int value_present(MDB_cursor* c, const KeyDef& kd, const char* value,
                  bool* present, uint64_t skip_place = 0) {
  MDB_val key = val(value, kd.length), v;
  *present = false;
  int rc = mdb_cursor_get(c, &key, &v, MDB_SET_RANGE);
  while (rc == 0 && key.mv_size >= kd.length &&
         std::memcmp(key.mv_data, value, kd.length) == 0) {
    uint64_t place = layout::place_in_store_key(kd, key.mv_data, key.mv_size);
    if (skip_place == 0 || place != skip_place) {
      *present = true;
      break;
    }
    rc = mdb_cursor_get(c, &key, &v, MDB_NEXT);
  }
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// The cursors of one change, one per alternate key it searches, closed when
// the change is done (write cursors end with their transaction).
struct ChangeCursors {
  MDB_cursor* c[kMaxKeys] = {};
  ~ChangeCursors() {
    for (MDB_cursor* x : c)
      if (x) mdb_cursor_close(x);
  }
  int open(MDB_txn* txn, MDB_dbi dbi, int k) {
    return c[k] ? 0 : mdb_cursor_open(txn, dbi, &c[k]);
  }
};

// What a refused change tells its caller about the record lock that
// refused it.
struct LockRefusal {
  uint64_t identity = 0;
  bool must_wait = false;
};

// One change of an indexed file inside the caller's write transaction.
// A refusal ("22", "23", 9/068) always comes before the change has put or
// deleted anything, so a batch can carry on in the same transaction. On
// success *st is "02" when an alternate key with duplicates now holds the
// value more than once, else it is left alone.
Step change_in_txn(MDB_txn* txn, LmdbFile* f, const char* record, Change what,
                   const ChangeLockTest* lock_test, Status* st,
                   LockRefusal* refusal) {
  const FileDef& d = f->def;
  Env* e = f->env;
  const uint32_t hl = f->header_length;
  MDB_val pk = val(record + d.keys[0].offset, d.keys[0].length), old;
  int rc = 0;
  if (what != Change::kWrite) {
    // A write learns whether its prime key is taken from its own put.
    rc = mdb_get(txn, e->keys[0], &pk, &old);
    if (rc == MDB_NOTFOUND) return Step::refuse(kNotFound);
    if (rc != 0) return Step::lmdb(rc);
    if (old.mv_size < hl) return Step::lmdb(MDB_CORRUPTED);
    uint64_t identity = identity_of(old.mv_data);
    LockCheck lc = lock_test && lock_test->test
                       ? lock_test->test(lock_test->ctx, identity)
                       : LockCheck::kFree;
    if (lc == LockCheck::kNoHint)
      return Step::refuse(Status::class9(kErrResource));
    if (lc != LockCheck::kFree) {
      refusal->identity = identity;
      refusal->must_wait = lc == LockCheck::kRetry;
      return Step::refuse(kRecordLocked);
    }
  }

  // The old record's header and body (rewrite, delete), copied out of
  // the map before anything in this transaction changes it.
  uint8_t old_header[layout::kMaxHeaderLength];
  const char* old_body = nullptr;
  static thread_local char old_copy[kMaxRecordLength];
  if (what != Change::kWrite) {
    std::memcpy(old_header, old.mv_data, hl);
    size_t n = old.mv_size - hl;
    if (n > d.record_length) n = d.record_length;
    std::memcpy(old_copy, static_cast<const char*>(old.mv_data) + hl, n);
    old_body = old_copy;
  }

  if (what == Change::kDelete) {
    for (int k = 1; k < d.key_count; ++k) {
      uint64_t place = place_of(old_header, k);
      size_t n = store_key(d, k, old_body, place, f->scratch);
      MDB_val ak = val(f->scratch, n);
      rc = mdb_del(txn, e->keys[k], &ak, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return Step::lmdb(rc);
    }
    return Step::lmdb(mdb_del(txn, e->keys[0], &pk, nullptr));
  }

  // An alternate key whose value stays keeps its entry and place; a new
  // value gets a new place from the sequence, which is read only when some
  // key needs one.
  bool keeps[kMaxKeys] = {};
  bool needs_sequence = what == Change::kWrite;
  for (int k = 1; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    keeps[k] =
        what == Change::kRewrite &&
        std::memcmp(old_body + kd.offset, record + kd.offset, kd.length) == 0;
    needs_sequence |= !keeps[k];
  }
  uint64_t seq = 0;
  if (needs_sequence) {
    rc = next_sequence(txn, e, &seq);
    if (rc != 0) return Step::lmdb(rc);
  }
  const uint64_t seq_before = seq;

  // First every test that can refuse the change, then the changes.
  uint8_t header[layout::kMaxHeaderLength];
  bool shares = false;
  uint64_t identity = what == Change::kWrite ? seq++ : identity_of(old_header);
  layout::set_identity(header, identity);
  ChangeCursors cur;
  for (int k = 1; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    uint64_t place;
    if (keeps[k]) {
      place = place_of(old_header, k);
      if (kd.duplicates) {
        bool other = false;
        rc = cur.open(txn, e->keys[k], k);
        if (rc == 0)
          rc = value_present(cur.c[k], kd, record + kd.offset, &other, place);
        if (rc != 0) return Step::lmdb(rc);
        shares |= other;
      }
    } else {
      bool present = false;
      rc = cur.open(txn, e->keys[k], k);
      if (rc == 0)
        rc = value_present(cur.c[k], kd, record + kd.offset, &present);
      if (rc != 0) return Step::lmdb(rc);
      if (present && !kd.duplicates) return Step::refuse(kDuplicateKey);
      shares |= present;
      place = seq++;
    }
    layout::set_place(header, k, place);
  }

  // The record itself: a write's put is also its test of the prime key,
  // and the last test that can refuse it (nothing is changed yet).
  MDB_val rv;
  rv.mv_size = hl + d.record_length;
  rc = mdb_put(txn, e->keys[0], &pk, &rv,
               MDB_RESERVE | (what == Change::kWrite ? MDB_NOOVERWRITE : 0));
  if (rc == MDB_KEYEXIST && what == Change::kWrite)
    return Step::refuse(kDuplicateKey);
  if (rc != 0) return Step::lmdb(rc);
  std::memcpy(rv.mv_data, header, hl);
  std::memcpy(static_cast<char*>(rv.mv_data) + hl, record, d.record_length);

  for (int k = 1; k < d.key_count; ++k) {
    if (keeps[k]) continue;
    const KeyDef& kd = d.keys[k];
    if (what == Change::kRewrite) {
      uint64_t old_place = place_of(old_header, k);
      size_t n = store_key(d, k, old_body, old_place, f->scratch);
      MDB_val ak = val(f->scratch, n);
      rc = mdb_del(txn, e->keys[k], &ak, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return Step::lmdb(rc);
    }
    size_t n = store_key(d, k, record, place_of(header, k), f->scratch);
    MDB_val ak = val(f->scratch, n);
    MDB_val apk = val(record + d.keys[0].offset, d.keys[0].length);
    // The test above found the value free; a clash here is an LMDB error
    // (it ends the transaction with "22").
    rc = mdb_cursor_put(cur.c[k], &ak, &apk,
                        kd.duplicates ? 0 : MDB_NOOVERWRITE);
    if (rc != 0) return Step::lmdb(rc);
  }
  if (seq != seq_before) {
    rc = store_sequence(txn, e, seq);
    if (rc != 0) return Step::lmdb(rc);
  }
  if (shares) *st = kDuplicateAlt;
  return Step::lmdb(0);
}

}  // namespace

void LmdbFile::drop_kept_snapshots() {
  for (LmdbFile* g = env->opens; g; g = g->env_next) {
    uint8_t st = kSnapshotKept;
    if (g->kept.state.compare_exchange_strong(st, kSnapshotInUse,
                                              std::memory_order_acq_rel)) {
      mdb_txn_reset(g->rtxn);
      g->kept.state.store(kSnapshotNone, std::memory_order_release);
    }
  }
}

Status LmdbFile::change(Change what, const char* record,
                        const ChangeLockTest& lock_test, uint64_t* locked,
                        bool* must_wait) {
  drop_kept_snapshots();
  LockRefusal refusal;
  Status s = in_write_txn(env, [&](MDB_txn* txn, Status* st) -> Step {
    return change_in_txn(txn, this, record, what, &lock_test, st, &refusal);
  });
  *locked = refusal.identity;
  *must_wait = refusal.must_wait;
  return s;
}

Status LmdbFile::write_batch(const char* records, size_t count, size_t* written,
                             Status* statuses) {
  const uint32_t rl = def.record_length;
  size_t done = 0;
  drop_kept_snapshots();
  // A retry after the map grew runs the whole batch again from the start.
  Status s = in_write_txn(env, [&](MDB_txn* txn, Status*) -> Step {
    done = 0;
    for (size_t i = 0; i < count; ++i) {
      Status one = kOk;
      LockRefusal unused;
      Step step = change_in_txn(txn, this, records + i * rl, Change::kWrite,
                                nullptr, &one, &unused);
      if (step.is_refusal())
        one = step.refused;
      else if (step.rc != 0)
        return step;
      else
        ++done;
      if (statuses) statuses[i] = one;
    }
    return Step::lmdb(0);
  });
  if (s.ok() && written) *written = done;
  return s;
}

// ---------------------------------------------------------------- storage

namespace {

class LmdbStorage final : public Storage {
 public:
  const char* name() const override { return "lmdb"; }
  StorageCapabilities capabilities() const override {
    StorageCapabilities c;
    c.files_on_this_disk = true;
    c.companion_files = true;
    c.rebuild_renames_open_file = true;
    return c;
  }
  std::string place() const override { return "the local disk"; }
  Status open(const char* path, const FileDef& def, OpenMode mode,
              const Sharing& sharing, StoredFacts* facts,
              std::unique_ptr<StorageFile>* out) override;
  Status describe(const char* path, FileDef* def) override;
  Status rebuild(const char* path, RebuildReport* report,
                 std::string* why) override {
    return lmdb_rebuild(path, report, why);
  }
  Status request_lock(const char* path, intptr_t* handle) override;
  void request_unlock(intptr_t handle) override;
  Status list(const char* dir, std::vector<DirectoryFile>* out,
              std::string* why) override {
    out->clear();
    return lmdb_list(dir, out, why);
  }
  Status remove(const char* path) override;
  FileBackup* file_backup() override { return lmdb_file_backup(); }
  Status make_directory(const char* dir, std::string* why) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      *why = std::string(dir) + ": " +
             (ec ? ec.message() : std::string("not a directory"));
      return kPermanentError;
    }
    return kOk;
  }
  bool other_word_size(const char* path) override;
  bool users(const char* path, std::vector<FileUser>* out,
             std::string* why) override;

 private:
  // One attempt of open(); *moved when the file's name moved meanwhile.
  Status open_once(const char* path, const FileDef& def, OpenMode mode,
                   const Sharing& sharing, StoredFacts* facts,
                   std::unique_ptr<StorageFile>* out, bool* moved);
};

Status LmdbStorage::open(const char* path, const FileDef& def, OpenMode mode,
                         const Sharing& sharing, StoredFacts* facts,
                         std::unique_ptr<StorageFile>* out) {
  // An open whose file lost its name meanwhile begins again by the name:
  // it then finds no file (a remove), or the new one (a replacement). A
  // name that keeps moving is taken for a file in use.
  Status remote = refuse_remote_file(path);
  if (!remote.ok()) return remote;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool moved = false;
    Status s = open_once(path, def, mode, sharing, facts, out, &moved);
    if (!moved) return s;
  }
  return kFileShared;
}

Status LmdbStorage::open_once(const char* path, const FileDef& def,
                              OpenMode mode, const Sharing& sharing,
                              StoredFacts* facts,
                              std::unique_ptr<StorageFile>* out, bool* moved) {
  uint64_t size = 0;
  platform::PathKind kind = platform::probe(path, &size);
  switch (kind) {
    case platform::PathKind::kDirectory:
    case platform::PathKind::kOther:
      return kPermanentError;
    case platform::PathKind::kNoAccess:
      return kOpenModeRefused;
    case platform::PathKind::kMissing:
      if (mode != OpenMode::kOutput) return kFileNotFound;
      break;
    case platform::PathKind::kFile:
      break;
  }
  bool exists = kind == platform::PathKind::kFile;
  Status unreadable = kOk;
  bool lmdb = exists && looks_like_lmdb(path, &unreadable);
  if (!unreadable.ok()) return unreadable;

  if (def.organisation == Organisation::kRecordSequential && !lmdb) {
    auto f = std::make_unique<LmdbFile>(Backing::kPlain, def, path, mode);
    Status s = f->open_plain(sharing);
    *moved = f->name_moved;
    if (!s.ok()) return s;
    facts->indexed = false;
    facts->stored = def;
    *out = std::move(f);
    return kOk;
  }
  if (def.organisation == Organisation::kRecordSequential &&
      mode != OpenMode::kInput) {
    // A record-sequential view of an indexed file only reads it.
    return kAttributeConflict;
  }
  if (exists && !lmdb && (mode != OpenMode::kOutput || size > 0))
    return Status::class9(kErrNotEngineFile);
  auto f = std::make_unique<LmdbFile>(Backing::kIndexed, def, path, mode);
  Status s = f->open_indexed(sharing, exists, facts);
  *moved = f->name_moved;
  if (!s.ok()) return s;
  *out = std::move(f);
  return kOk;
}

Status LmdbStorage::describe(const char* path, FileDef* def) {
  Status remote = refuse_remote_file(path);
  if (!remote.ok()) return remote;
  switch (platform::probe(path)) {
    case platform::PathKind::kMissing:
      return kFileNotFound;
    case platform::PathKind::kDirectory:
    case platform::PathKind::kOther:
      return kPermanentError;
    case platform::PathKind::kNoAccess:
      return kOpenModeRefused;
    case platform::PathKind::kFile:
      break;
  }
  Status unreadable = kOk;
  if (!looks_like_lmdb(path, &unreadable))
    return unreadable.ok() ? Status::class9(kErrNotEngineFile) : unreadable;
  Env* e = nullptr;
  Status s = env_acquire(path, false, &e);
  if (!s.ok()) return s;
  layout::StoredDef stored;
  s = read_stored_def(e, &stored);
  env_release(e);
  if (!s.ok()) return s;
  stored_to_def(stored, def);
  return kOk;
}

bool LmdbStorage::other_word_size(const char* path) {
  // The first meta page's magic follows the page header, whose length is
  // the word size's: at 16 in a 64-bit build's file, at 12 in a 32-bit
  // one's.
  constexpr int kOtherAt = sizeof(size_t) == 8 ? 12 : 16;
  platform::Err err;
  platform::Handle h = platform::open_file(path, false, false, &err);
  if (h == platform::kInvalidHandle) return false;
  unsigned char head[32];
  int64_t n = platform::read_at(h, head, sizeof head, 0);
  platform::close_file(h);
  uint32_t magic = 0;
  if (n < kOtherAt + 4) return false;
  std::memcpy(&magic, head + kOtherAt, 4);
  return magic == 0xBEEFC0DE;
}

bool LmdbStorage::users(const char* path, std::vector<FileUser>* out,
                        std::string* why) {
  out->clear();
  if (platform::probe(path) != platform::PathKind::kFile) {
    *why = "the file does not exist";
    return false;
  }
  // The sharing and record locks live on an indexed file itself, on a
  // record-sequential file's companion lock file.
  const bool indexed = looks_like_lmdb(path);
  const std::string locks_on =
      indexed ? path : companion_path(path, kLockCompanion);
  std::vector<platform::ListedLock> held;
  if (!platform::locks_held_on(locks_on.c_str(), &held)) {
    *why = "this system does not list the locks of a file";
    return false;
  }
  // One open of the file is one descriptor of one process.
  struct Open {
    uint32_t pid = 0;
    int descriptor = -1;
    bool present = false, exclusive = false, writes = false, no_writers = false,
         request = false, backup = false;
    std::vector<uint64_t> identities;
  };
  std::vector<Open> opens;
  for (const platform::ListedLock& l : held) {
    Open* o = nullptr;
    for (Open& x : opens)
      if (x.pid == l.pid && x.descriptor == l.descriptor) o = &x;
    if (o == nullptr) {
      opens.emplace_back();
      o = &opens.back();
      o->pid = l.pid;
      o->descriptor = l.descriptor;
    }
    auto covers = [&](uint64_t b) { return l.first <= b && b <= l.last; };
    if (covers(kShareBytePresence)) {
      o->present = true;
      o->exclusive = l.exclusive;
    }
    o->writes = o->writes || covers(kShareByteWriters);
    o->no_writers = o->no_writers || covers(kShareByteReadOnly);
    o->request = o->request || covers(kShareByteRequest);
    o->backup = o->backup || (!indexed && covers(kShareByteBackupHold));
    if (indexed && l.first >= kRecordLockBase)
      for (uint64_t id = l.first - kRecordLockBase;
           id <= l.last - kRecordLockBase && o->identities.size() < 1000; ++id)
        o->identities.push_back(id);
  }
  // The prime keys of the locked records, by their identities.
  std::vector<std::pair<uint64_t, std::string>> keys;
  bool any_locked = false;
  for (const Open& o : opens) any_locked = any_locked || !o.identities.empty();
  if (any_locked) {
    Env* e = nullptr;
    if (env_acquire(path, false, &e).ok()) {
      MDB_txn* txn = nullptr;
      if (env_begin_read(e, &txn) == 0) {
        MDB_cursor* c = nullptr;
        if (mdb_cursor_open(txn, e->keys[0], &c) == 0) {
          MDB_val k, v;
          for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
               rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            const uint64_t id = identity_of(v.mv_data);
            for (const Open& o : opens)
              for (uint64_t want : o.identities)
                if (want == id)
                  keys.emplace_back(
                      id, std::string(static_cast<const char*>(k.mv_data),
                                      k.mv_size));
          }
          mdb_cursor_close(c);
        }
        mdb_txn_abort(txn);
      }
      env_release(e);
    }
  }
  for (const Open& o : opens) {
    if (!o.present && !o.request && o.identities.empty()) continue;
    FileUser u;
    u.pid = o.pid;
    if (!platform::process_facts(o.pid, &u.program, &u.started)) continue;
    if (o.backup)
      u.mode = "held by a consistent backup until it is copied";
    else if (o.exclusive)
      u.mode = "alone (no other open beside it)";
    else if (o.writes)
      u.mode = "input-output or output";
    else if (o.no_writers)
      u.mode = "input, no writer beside it";
    else if (o.present)
      u.mode = "input";
    else
      u.mode = "a call under way that holds the file (CUSTIO)";
    for (uint64_t id : o.identities) {
      std::string key = "(record " + std::to_string(id) + ", not found)";
      for (const auto& [kid, text] : keys)
        if (kid == id) key = text;
      u.locked.push_back(key);
    }
    out->push_back(std::move(u));
  }
  return true;
}

Status LmdbStorage::request_lock(const char* path, intptr_t* handle) {
  Status remote = refuse_remote_file(path);
  if (!remote.ok()) return remote;
  char lock_path[kMaxPathLength + 8];
  std::snprintf(lock_path, sizeof lock_path, "%s", path);
  // An indexed file's "-lock" is the storage's own lock file, whose locks
  // belong to the process and go with the close of any descriptor of it:
  // there the request lock lives on the data file itself, which an indexed
  // file never replaces.
  bool indexed = looks_like_lmdb(lock_path);
  if (!indexed) std::strcat(lock_path, kLockCompanion);
  platform::Err err;
  platform::Handle h = indexed
                           ? platform::open_file(lock_path, true, false, &err)
                           : platform::open_companion(lock_path, true, &err);
  if (h == platform::kInvalidHandle) return status_from_platform(err);
  if (!platform::wait_lock(h, kShareByteRequest, 1,
                           platform::LockKind::kExclusive,
                           settings().lock_wait_ms)) {
    platform::close_file(h);
    return kRecordLocked;
  }
  *handle = platform::to_word(h);
  return kOk;
}

void LmdbStorage::request_unlock(intptr_t handle) {
  platform::close_file(platform::from_word(handle));
}

Status LmdbStorage::remove(const char* path) {
  // An exclusive open first: while another open has the file it stays.
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = 1;
  if (looks_like_lmdb(path)) {
    Status s = describe(path, &def);
    if (!s.ok()) return s;
    def.organisation = Organisation::kIndexed;
  }
  Sharing alone;
  alone.exclusive = true;
  StoredFacts facts;
  std::unique_ptr<StorageFile> f;
  Status s = open(path, def, OpenMode::kInput, alone, &facts, &f);
  if (!s.ok()) return s;
  char lock[kMaxPathLength + 8], hint[kMaxPathLength + 8];
  companion_path(lock, sizeof lock, path, kLockCompanion);
  companion_path(hint, sizeof hint, path, kHintCompanion);
  if (platform::kOpenFilesRemovable) {
    // The names go while the open still holds the file alone: an open
    // after it finds no file, and one that came by the file (or its lock
    // file) before gets its sharing only after the close below, finds the
    // name gone and begins again (open()), so nobody writes into a file
    // that has no name any more. The lock file goes last, so that an open
    // that finds the data file still finds the lock file of the opens
    // before it.
    bool removed = platform::remove_file(path);
    if (removed) {
      platform::remove_file(hint);
      platform::remove_file(lock);
    }
    f->close();
    return removed ? kOk : Status::class9(kErrIo);
  }
  // Windows does not remove a file while a handle has it open, this
  // open's own included: the open is closed first and the names go after.
  // An open of another process that comes in between is the one case this
  // order leaves; that open looks at the name again once it has its
  // sharing (open()).
  f->close();
  f.reset();
  if (!platform::remove_file(path)) return Status::class9(kErrIo);
  platform::remove_file(hint);
  platform::remove_file(lock);
  return kOk;
}

}  // namespace

Storage* lmdb_storage() {
  static LmdbStorage s;
  return &s;
}

}  // namespace kalvoio::engine
