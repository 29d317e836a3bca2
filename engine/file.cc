// Indexed files on LMDB.
//
// Storage of one indexed file: one LMDB data file with named databases, as
// engine/lmdb/layout.h lays them out (the records under their prime keys,
// each with its identity and places among duplicates, and one database per
// alternate key). Every change is one LMDB write transaction (a batch write:
// one for the whole batch), so a process killed at any instant leaves the
// records and their alternate keys in agreement.
#include "engine/file.h"

#include <cstdio>
#include <cstring>

#include "engine/env.h"
#include "engine/file_impl.h"
#include "engine/lmdb/layout.h"
#include "engine/lock_hint.h"
#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

FileImpl* g_opens = nullptr;  // every open file of the process

void link_open(FileImpl* f) {
  f->next_open = g_opens;
  f->prev_open = nullptr;
  if (g_opens) g_opens->prev_open = f;
  g_opens = f;
}

void unlink_open(FileImpl* f) {
  if (f->prev_open) f->prev_open->next_open = f->next_open;
  if (f->next_open) f->next_open->prev_open = f->prev_open;
  if (g_opens == f) g_opens = f->next_open;
  f->prev_open = f->next_open = nullptr;
}

using layout::identity_of;
using layout::place_of;
using layout::store_key;

inline MDB_val val(const void* p, size_t n) {
  return MDB_val{n, const_cast<void*>(p)};
}

bool valid_definition(const FileDef& d) {
  if (d.record_length == 0 || d.record_length > kMaxRecordLength) return false;
  if (d.organisation == Organisation::kRecordSequential) return true;
  if (d.key_count == 0 || d.key_count > kMaxKeys) return false;
  for (int k = 0; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    if (kd.length == 0 || kd.length > kMaxKeyLength) return false;
    if (uint32_t{kd.offset} + kd.length > d.record_length) return false;
  }
  return !d.keys[0].duplicates;
}

// Is the lock byte of record `identity` locked by another open?
inline uint64_t lock_offset(uint64_t identity) {
  return kRecordLockBase + (identity & kRecordLockSpan);
}

// An open is counted in the file's lock hint from before it takes its first
// record lock until after its last one is gone (lock_hint.h).
bool announce(FileImpl* f) {
  if (f->announced) return true;
  f->announced = hint_announce(f->env->hint);
  return f->announced;
}

void withdraw(FileImpl* f) {
  if (!f->announced) return;
  hint_withdraw(f->env->hint);
  f->announced = false;
}

// Drops every record lock of an open.
void release_all(FileImpl* f) {
  if (f->locks_held && f->lock_handle != platform::kInvalidHandle) {
    platform::unlock(f->lock_handle, kRecordLockBase, kRecordLockSpan);
    f->locks_held = false;
  }
  withdraw(f);
}

struct ReadTxn {
  FileImpl* f;
  int rc;
  explicit ReadTxn(FileImpl* file) : f(file) {
    rc = mdb_txn_renew(f->rtxn);
    if (rc != 0) {
      // The map grew in another process (or the handle is unusable):
      // take a fresh read transaction on the adopted size.
      mdb_txn_abort(f->rtxn);
      f->rtxn = nullptr;
      for (auto& c : f->cursors) {
        if (c) mdb_cursor_close(c);
        c = nullptr;
      }
      if (rc == MDB_MAP_RESIZED) env_adopt_size(f->env);
      rc = env_begin_read(f->env, &f->rtxn);
      return;
    }
  }
  ~ReadTxn() {
    if (rc == 0 && f->rtxn) mdb_txn_reset(f->rtxn);
  }
  MDB_cursor* cursor(int k) {
    MDB_cursor*& c = f->cursors[k];
    if (c == nullptr) {
      if (mdb_cursor_open(f->rtxn, f->env->keys[k], &c) != 0) c = nullptr;
    } else if (mdb_cursor_renew(f->rtxn, c) != 0) {
      mdb_cursor_close(c);
      c = nullptr;
      if (mdb_cursor_open(f->rtxn, f->env->keys[k], &c) != 0) c = nullptr;
    }
    return c;
  }
};

}  // namespace

// ---------------------------------------------------------------- sharing

Status acquire_sharing(platform::Handle h, OpenMode mode, LockMode lm) {
  using platform::LockKind;
  bool exclusive = mode == OpenMode::kOutput ||
                   (lm == LockMode::kNone && mode == OpenMode::kInputOutput);
  if (exclusive) {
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
  if (mode == OpenMode::kInputOutput) {
    mine = kShareByteWriters;
    theirs = kShareByteReadOnly;
  } else if (lm == LockMode::kNone) {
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

// ------------------------------------------------------------------- File

File::File() : impl_(new FileImpl) {}
File::~File() {
  if (impl_->mode != OpenMode::kClosed) close();
}

bool File::is_open() const { return impl_->mode != OpenMode::kClosed; }
OpenMode File::mode() const { return impl_->mode; }
const FileDef& File::definition() const { return impl_->def; }
void File::set_retry_on_lock(bool on) { impl_->retry = on; }
bool File::retry_on_lock() const { return impl_->retry; }

namespace {

void close_indexed(FileImpl* f) {
  for (auto& c : f->cursors) {
    if (c) mdb_cursor_close(c);
    c = nullptr;
  }
  if (f->rtxn) mdb_txn_abort(f->rtxn);
  f->rtxn = nullptr;
  if (f->lock_handle != platform::kInvalidHandle) {
    // Closing our own descriptor drops this open's sharing and record
    // locks, and nothing of any other open.
    platform::close_file(f->lock_handle);
    f->lock_handle = platform::kInvalidHandle;
    f->locks_held = false;
  }
  withdraw(f);
  env_release(f->env);
  f->env = nullptr;
}

}  // namespace

Status status_from_platform(platform::Err err) {
  switch (err) {
    case platform::Err::kNotFound:
      return kFileNotFound;
    case platform::Err::kNoAccess:
    case platform::Err::kIsLink:  // a link where none may be
      return kOpenModeRefused;
    case platform::Err::kNoSpace:
      return Status::class9(kErrDiskFull);
    case platform::Err::kIsDirectory:
      return kPermanentError;
    case platform::Err::kNoResource:
      return Status::class9(kErrResource);
    case platform::Err::kNone:  // a failure that named no reason
    case platform::Err::kOther:
      break;
  }
  return Status::class9(kErrIo);
}

Status path_from_area(const char* area, size_t length, char* out) {
  size_t n = length;
  while (n > 0 && (area[n - 1] == ' ' || area[n - 1] == '\0')) --n;
  if (n == 0 || n > kMaxPathLength) return kFileNotFound;
  // A NUL before them would end the name the operating system sees early,
  // so that another file (or the directory) would be opened: such a path is
  // refused, as one that did not fit its area is.
  if (std::memchr(area, '\0', n)) return Status::class9(kErrPathCutShort);
  std::memcpy(out, area, n);
  out[n] = '\0';
  return kOk;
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

namespace {

Status open_lock_handle(FileImpl* f, bool need_write) {
  platform::Err err;
  f->lock_handle = platform::open_file(f->path, true, false, &err);
  if (f->lock_handle == platform::kInvalidHandle && !need_write)
    f->lock_handle = platform::open_file(f->path, false, false, &err);
  if (f->lock_handle == platform::kInvalidHandle)
    return status_from_platform(err);
  return kOk;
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

// Runs `body` in a write transaction, growing the map and retrying when it
// is full. `body` returns an LMDB code, or -1 with *st set for a status of
// its own that aborts the transaction.
template <typename Body>
Status in_write_txn(Env* e, Body body) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = env_begin_write(e, &txn);
    if (rc != 0) return status_from_mdb(rc);
    Status st = kOk;
    rc = body(txn, &st);
    if (rc == -1) {
      mdb_txn_abort(txn);
      return st;
    }
    if (rc == 0)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
    if (rc == 0) return st;
    if (rc == MDB_MAP_FULL && env_grow(e)) continue;
    return status_from_mdb(rc);
  }
  return Status::class9(kErrDiskFull);
}

}  // namespace

Status File::open(const FileDef& def, OpenMode mode) {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kClosed) return kAlreadyOpen;
  if (mode == OpenMode::kClosed) return kPermanentError;
  if (!valid_definition(def)) return kAttributeConflict;
  if (def.path_area == nullptr) return kFileNotFound;
  if (Status p = path_from_area(def.path_area, def.path_area_length, f->path);
      !p.ok())
    return p;

  uint64_t size = 0;
  platform::PathKind kind = platform::probe(f->path, &size);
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
  bool lmdb = exists && looks_like_lmdb(f->path, &unreadable);
  if (!unreadable.ok()) return unreadable;

  f->def = def;
  f->retry = def.retry_on_lock;
  f->locks_held = false;

  if (def.organisation == Organisation::kRecordSequential && !lmdb) {
    Status s = seq_open(f, mode);
    if (s.ok()) {
      f->backing = Backing::kPlain;
      f->mode = mode;
      link_open(f);
    }
    return s;
  }
  if (def.organisation == Organisation::kRecordSequential &&
      mode != OpenMode::kInput) {
    // A record-sequential view of an indexed file only reads it.
    return kAttributeConflict;
  }
  if (exists && !lmdb && (mode != OpenMode::kOutput || size > 0))
    return Status::class9(kErrNotEngineFile);

  Env* e = nullptr;
  Status s = env_acquire(f->path, mode == OpenMode::kOutput, &e);
  if (!s.ok()) {
    // A file this open created and could not make (a full disk, a failed
    // write) is not left behind without its two first pages, where it
    // would answer as a foreign file to every later open, "15" included.
    uint64_t left = 0;
    if (!exists &&
        platform::probe(f->path, &left) == platform::PathKind::kFile &&
        left < 8192)
      platform::remove_file(f->path);
    return s;
  }
  if (e->read_only && mode != OpenMode::kInput) {
    env_release(e);
    return kOpenModeRefused;
  }
  f->env = e;

  layout::StoredDef stored;
  bool view = def.organisation == Organisation::kRecordSequential;
  if (mode != OpenMode::kOutput) {
    s = read_stored_def(e, &stored);
    if (s.ok() && !view && !layout::same_definition(stored, def))
      s = kAttributeConflict;
    if (!s.ok()) {
      env_release(e);
      f->env = nullptr;
      return s;
    }
  } else {
    stored = layout::stored_from(def);
  }
  s = open_lock_handle(f, mode != OpenMode::kInput);
  if (s.ok()) s = acquire_sharing(f->lock_handle, mode, def.lock_mode);
  if (!s.ok()) {
    close_indexed(f);
    return s;
  }

  if (mode == OpenMode::kOutput) {
    // Empty the file and store the new definition in one transaction.
    s = in_write_txn(e, [&](MDB_txn* txn, Status*) -> int {
      for (int k = 0; k < kMaxKeys; ++k) {
        int rc = mdb_drop(txn, e->keys[k], 0);
        if (rc != 0) return rc;
      }
      MDB_val k = val(layout::kMetaDefKey, layout::kMetaDefKeyLength);
      MDB_val v = val(&stored, sizeof stored);
      int rc = mdb_put(txn, e->meta, &k, &v, 0);
      if (rc != 0) return rc;
      uint64_t first = layout::kFirstSequence;
      k = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength);
      v = val(&first, 8);
      return mdb_put(txn, e->meta, &k, &v, 0);
    });
    if (!s.ok()) {
      close_indexed(f);
      return s;
    }
    // A file created here is on stable storage only with its directory
    // entry.
    if (!exists && e->sync_full) platform::sync_directory_of(f->path);
  }

  int rc = env_begin_read(e, &f->rtxn);
  if (rc != 0) {
    close_indexed(f);
    return status_from_mdb(rc);
  }
  mdb_txn_reset(f->rtxn);

  if (view) {
    // The view reads the records of the indexed file in prime-key order.
    layout::keys_from_stored(stored, &f->def);
  }
  f->header_length = layout::header_length(f->def.key_count);
  f->key_of_reference = 0;
  f->position = Position::kBeforeFirst;
  f->backing = Backing::kIndexed;
  f->mode = mode;
  link_open(f);
  return kOk;
}

Status File::close() {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  Status s = kOk;
  if (f->backing == Backing::kPlain) {
    s = seq_close(f);
  } else {
    close_indexed(f);
  }
  unlink_open(f);
  f->mode = OpenMode::kClosed;
  f->backing = Backing::kNone;
  f->locks_held = false;
  return s;
}

namespace {

// Is the lock on byte `off`, which `f` found held by another open, held
// by another open of this process? (Of two views of one exclusive lock,
// only its holder's sees no conflict.) The engine is used by one thread at
// a time, so waiting for such a lock would wait for ever.
bool held_in_this_process(const FileImpl* f, uint64_t off) {
  for (const FileImpl* g = g_opens; g; g = g->next_open) {
    if (g == f || g->env != f->env || !g->locks_held ||
        g->lock_handle == platform::kInvalidHandle)
      continue;
    if (!platform::lock_conflicts(g->lock_handle, off, 1,
                                  platform::LockKind::kShared) &&
        platform::lock_conflicts(f->lock_handle, off, 1,
                                 platform::LockKind::kShared))
      return true;
  }
  return false;
}

// Waits for the lock byte of `identity` to be free (with the settings'
// limit). Takes it exclusively when `keep`; false when the time ran out or
// the lock belongs to another open of this process.
bool wait_record(FileImpl* f, uint64_t identity, bool keep) {
  uint64_t off = lock_offset(identity);
  if (held_in_this_process(f, off) || (keep && !announce(f)) ||
      !platform::wait_lock(
          f->lock_handle, off, 1,
          keep ? platform::LockKind::kExclusive : platform::LockKind::kShared,
          settings().lock_wait_ms)) {
    if (!f->locks_held) withdraw(f);
    return false;
  }
  if (keep) {
    f->locks_held = true;
    f->last_locked = identity;
  } else {
    platform::unlock(f->lock_handle, off, 1);
  }
  return true;
}

// Checks (and with `take`, takes) the lock of a record about to be read.
// Returns kOk, or 9/068 when another open holds it; *waited tells that the
// caller must look the record up again after a wait.
// kNoHint: the process cannot count the lock in the file's hint, so it
// must not take it (9/075).
enum class LockCheck { kFree, kLocked, kRetry, kNoHint };
LockCheck check_record_lock(FileImpl* f, uint64_t identity, bool take) {
  if (f->def.lock_mode != LockMode::kManual) return LockCheck::kFree;
  uint64_t off = lock_offset(identity);
  if (take) {
    if (!announce(f)) return LockCheck::kNoHint;
    if (platform::try_lock(f->lock_handle, off, 1,
                           platform::LockKind::kExclusive)) {
      f->locks_held = true;
      f->last_locked = identity;
      return LockCheck::kFree;
    }
    if (!f->locks_held && !f->retry) withdraw(f);
  } else if (hint_none_locked(f->env->hint)) {
    return LockCheck::kFree;  // no lock anywhere: the kernel is not asked
  } else if (!platform::lock_conflicts(f->lock_handle, off, 1,
                                       platform::LockKind::kShared)) {
    hint_missed(f->env->hint);
    return LockCheck::kFree;
  }
  return f->retry ? LockCheck::kRetry : LockCheck::kLocked;
}

// Is the open's read snapshot the newest commit of the file? A lock taken
// after the snapshot was begun then needs no second look: every change
// committed before the lock was granted is in the snapshot.
bool snapshot_is_newest(const FileImpl* f) {
  MDB_envinfo info;
  mdb_env_info(f->env->env, &info);
  return mdb_txn_id(f->rtxn) == info.me_last_txnid;
}

// Looks up the record of a storage entry of key `k` (the prime key entry
// itself for k == 0). Returns the k0 value.
int record_of(FileImpl* f, int k, const MDB_val& data, MDB_val* rec) {
  if (k == 0) {
    *rec = data;
    return 0;
  }
  MDB_val pk = data;
  int rc = mdb_get(f->rtxn, f->env->keys[0], &pk, rec);
  return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
}

void deliver(FileImpl* f, const MDB_val& rec, char* out) {
  size_t n =
      rec.mv_size > f->header_length ? rec.mv_size - f->header_length : 0;
  size_t want = f->def.record_length;
  const char* src = static_cast<const char*>(rec.mv_data) + f->header_length;
  if (n >= want) {
    std::memcpy(out, src, want);
  } else {
    std::memcpy(out, src, n);
  }
}

inline size_t record_payload(const FileImpl* f, const MDB_val& rec) {
  return rec.mv_size > f->header_length ? rec.mv_size - f->header_length : 0;
}

// Does the entry after (or before) the cursor share key `k`'s value?
bool neighbour_shares_value(FileImpl* f, MDB_cursor* c, int k,
                            const MDB_val& here, MDB_cursor_op op) {
  if (k == 0 || !f->def.keys[k].duplicates) return false;
  MDB_val nk, nv;
  if (mdb_cursor_get(c, &nk, &nv, op) != 0) return false;
  size_t len = f->def.keys[k].length;
  return nk.mv_size >= len && std::memcmp(nk.mv_data, here.mv_data, len) == 0;
}

void keep_position(FileImpl* f, Position p, const MDB_val& key) {
  f->position = p;
  f->pos_key_length = key.mv_size;
  std::memcpy(f->pos_key, key.mv_data, key.mv_size);
}

}  // namespace

Status File::start(int key, const char* record, size_t compare_length) {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed || f->mode == OpenMode::kOutput)
    return kReadNotAllowed;
  if (f->backing != Backing::kIndexed ||
      f->def.organisation != Organisation::kIndexed || key < 0 ||
      key >= f->def.key_count)
    return kReadNotAllowed;
  const KeyDef& kd = f->def.keys[key];
  size_t len = compare_length == 0 || compare_length > kd.length
                   ? kd.length
                   : compare_length;
  f->key_of_reference = key;
  ReadTxn t(f);
  if (t.rc != 0) return status_from_mdb(t.rc);
  MDB_cursor* c = t.cursor(key);
  if (!c) return Status::class9(kErrResource);
  MDB_val k = val(record + kd.offset, len), v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
  if (rc != 0) {
    f->position = Position::kUndefined;
    return rc == MDB_NOTFOUND ? kNotFound : status_from_mdb(rc);
  }
  keep_position(f, Position::kAt, k);
  return kOk;
}

Status File::read(int key, char* record, bool lock) {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed || f->mode == OpenMode::kOutput)
    return kReadNotAllowed;
  if (f->backing != Backing::kIndexed ||
      f->def.organisation != Organisation::kIndexed || key < 0 ||
      key >= f->def.key_count)
    return kReadNotAllowed;
  const KeyDef& kd = f->def.keys[key];
  f->key_of_reference = key;
  bool have_lock = false;  // `lock`: this call holds the record's lock
  uint64_t locked = 0;
  for (;;) {
    uint64_t identity = 0;
    {
      ReadTxn t(f);
      if (t.rc != 0) return status_from_mdb(t.rc);
      MDB_cursor* c = t.cursor(key);
      if (!c) return Status::class9(kErrResource);
      MDB_val k = val(record + kd.offset, kd.length), v;
      int rc =
          mdb_cursor_get(c, &k, &v, key == 0 ? MDB_SET_KEY : MDB_SET_RANGE);
      if (rc == 0 && key > 0 &&
          (k.mv_size < kd.length ||
           std::memcmp(k.mv_data, record + kd.offset, kd.length) != 0))
        rc = MDB_NOTFOUND;
      if (rc != 0) {
        f->position = Position::kUndefined;
        return rc == MDB_NOTFOUND ? kNotFound : status_from_mdb(rc);
      }
      MDB_val rec;
      rc = record_of(f, key, v, &rec);
      if (rc != 0) return status_from_mdb(rc);
      identity = identity_of(rec.mv_data);
      bool mine = have_lock && identity == locked;
      LockCheck lc =
          mine ? LockCheck::kFree : check_record_lock(f, identity, lock);
      if (lc == LockCheck::kLocked) return kRecordLocked;
      if (lc == LockCheck::kNoHint) return Status::class9(kErrResource);
      if (lc == LockCheck::kFree && lock && !mine && !snapshot_is_newest(f)) {
        // Locked just now: this snapshot may predate a change that the
        // lock's previous holder committed before it let go. Look again.
        have_lock = true;
        locked = identity;
        continue;
      }
      if (lc == LockCheck::kFree) {
        deliver(f, rec, record);
        keep_position(f, Position::kOn, k);
        return neighbour_shares_value(f, c, key, k, MDB_NEXT) ? kDuplicateAlt
                                                              : kOk;
      }
    }
    // Locked by another open and the flag is on: wait outside the read
    // transaction, then look the record up again.
    if (!wait_record(f, identity, lock)) return kRecordLocked;
    have_lock = lock;
    locked = identity;
  }
}

namespace {

Status step(FileImpl* f, char* record, uint32_t* length_read, bool lock,
            bool forward) {
  if (f->mode == OpenMode::kClosed || f->mode == OpenMode::kOutput)
    return kReadNotAllowed;
  int key = f->key_of_reference;
  bool have_lock = false;  // as in File::read
  uint64_t locked = 0;
  for (;;) {
    uint64_t identity = 0;
    {
      ReadTxn t(f);
      if (t.rc != 0) return status_from_mdb(t.rc);
      MDB_cursor* c = t.cursor(key);
      if (!c) return Status::class9(kErrResource);
      MDB_val k, v;
      int rc = MDB_NOTFOUND;
      switch (f->position) {
        case Position::kUndefined:
          return kNoValidPosition;
        case Position::kPastEnd:
          if (forward) return kNoValidPosition;
          rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
          break;
        case Position::kPastBegin:
          if (!forward) return kNoValidPosition;
          rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
          break;
        case Position::kBeforeFirst:
          rc = forward ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : MDB_NOTFOUND;
          break;
        case Position::kAt:
        case Position::kOn: {
          k = val(f->pos_key, f->pos_key_length);
          rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
          bool exact = rc == 0 && k.mv_size == f->pos_key_length &&
                       std::memcmp(k.mv_data, f->pos_key, k.mv_size) == 0;
          if (forward) {
            if (exact && f->position == Position::kOn)
              rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
          } else if (rc == MDB_NOTFOUND) {
            rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
          } else if (rc == 0 && !(exact && f->position == Position::kAt)) {
            rc = mdb_cursor_get(c, &k, &v, MDB_PREV);
          }
          // In a sound tree the entry found lies past the kept key in the
          // direction of the read (or is that key, after a start). One
          // that does not comes from a damaged page: reading on would go
          // round in circles.
          if (rc == 0) {
            MDB_val kept = val(f->pos_key, f->pos_key_length);
            int order = mdb_cmp(f->rtxn, f->env->keys[key], &k, &kept);
            if (!forward) order = -order;
            if (order < 0 || (order == 0 && f->position == Position::kOn))
              return Status::class9(kErrDamaged);
          }
          break;
        }
      }
      if (rc == MDB_NOTFOUND) {
        f->position = forward ? Position::kPastEnd : Position::kPastBegin;
        return kAtEnd;
      }
      if (rc != 0) return status_from_mdb(rc);
      MDB_val rec;
      rc = record_of(f, key, v, &rec);
      if (rc != 0) return status_from_mdb(rc);
      identity = identity_of(rec.mv_data);
      bool mine = have_lock && identity == locked;
      LockCheck lc =
          mine ? LockCheck::kFree : check_record_lock(f, identity, lock);
      if (lc == LockCheck::kLocked) return kRecordLocked;
      if (lc == LockCheck::kNoHint) return Status::class9(kErrResource);
      if (lc == LockCheck::kFree && lock && !mine && !snapshot_is_newest(f)) {
        have_lock = true;
        locked = identity;
        continue;
      }
      if (lc == LockCheck::kFree) {
        deliver(f, rec, record);
        if (length_read) {
          size_t n = record_payload(f, rec);
          *length_read = static_cast<uint32_t>(
              n < f->def.record_length ? n : f->def.record_length);
        }
        keep_position(f, Position::kOn, k);
        return neighbour_shares_value(f, c, key, k,
                                      forward ? MDB_NEXT : MDB_PREV)
                   ? kDuplicateAlt
                   : kOk;
      }
    }
    if (!wait_record(f, identity, lock)) return kRecordLocked;
    have_lock = lock;
    locked = identity;
  }
}

}  // namespace

Status File::read_next(char* record, uint32_t* length_read, bool lock) {
  FileImpl* f = impl_.get();
  if (f->backing == Backing::kPlain) {
    if (f->mode != OpenMode::kInput) return kReadNotAllowed;
    return seq_read_next(f, record, length_read);
  }
  return step(f, record, length_read, lock, true);
}

Status File::read_previous(char* record, bool lock) {
  FileImpl* f = impl_.get();
  if (f->backing == Backing::kPlain ||
      f->def.organisation != Organisation::kIndexed)
    return kReadNotAllowed;
  return step(f, record, nullptr, lock, false);
}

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

enum class Change { kWrite, kRewrite, kDelete };

// Lock test for a rewrite or delete: another open's lock on the record
// refuses it (or, with the flag, makes the caller wait and try again).
LockCheck check_for_change(FileImpl* f, uint64_t identity) {
  if (f->def.lock_mode != LockMode::kManual) return LockCheck::kFree;
  // The kernel is not asked about a record this open holds locked itself
  // (the rewrite after a locked read), nor while no lock is held anywhere.
  if (f->locks_held && f->last_locked == identity) return LockCheck::kFree;
  if (hint_none_locked(f->env->hint)) return LockCheck::kFree;
  if (!platform::lock_conflicts(f->lock_handle, lock_offset(identity), 1,
                                platform::LockKind::kExclusive))
    return LockCheck::kFree;
  return f->retry ? LockCheck::kRetry : LockCheck::kLocked;
}

// Which open may make a change of this kind: "00", or the refusal status.
Status may_change(const FileImpl* f, Change what) {
  if (f->def.organisation != Organisation::kIndexed)
    return what == Change::kWrite ? kWriteNotAllowed : kUpdateNotAllowed;
  if (what == Change::kWrite) {
    if (f->mode != OpenMode::kInputOutput && f->mode != OpenMode::kOutput)
      return kWriteNotAllowed;
  } else if (f->mode != OpenMode::kInputOutput) {
    return kUpdateNotAllowed;
  }
  return kOk;
}

// One change of an indexed file inside the caller's write transaction.
// Returns an LMDB code, or -1 with *st set when the change is refused
// ("22", "23", 9/068). A refusal always comes before the change has put or
// deleted anything, so a batch can carry on in the same transaction. On
// success *st is "02" when an alternate key with duplicates now holds the
// value more than once, else it is left alone. For a record locked by
// another open, *locked_identity names it and *must_wait tells that the
// caller should wait for it and try again.
int change_in_txn(MDB_txn* txn, FileImpl* f, const char* record, Change what,
                  Status* st, uint64_t* locked_identity, bool* must_wait) {
  const FileDef& d = f->def;
  Env* e = f->env;
  const uint32_t hl = f->header_length;
  MDB_val pk = val(record + d.keys[0].offset, d.keys[0].length), old;
  int rc = 0;
  if (what != Change::kWrite) {
    // A write learns whether its prime key is taken from its own put.
    rc = mdb_get(txn, e->keys[0], &pk, &old);
    if (rc == MDB_NOTFOUND) {
      *st = kNotFound;
      return -1;
    }
    if (rc != 0) return rc;
    if (old.mv_size < hl) return MDB_CORRUPTED;
    uint64_t identity = identity_of(old.mv_data);
    LockCheck lc = check_for_change(f, identity);
    if (lc != LockCheck::kFree) {
      *locked_identity = identity;
      *must_wait = lc == LockCheck::kRetry;
      *st = kRecordLocked;
      return -1;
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
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    }
    return mdb_del(txn, e->keys[0], &pk, nullptr);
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
    if (rc != 0) return rc;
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
        if (rc != 0) return rc;
        shares |= other;
      }
    } else {
      bool present = false;
      rc = cur.open(txn, e->keys[k], k);
      if (rc == 0)
        rc = value_present(cur.c[k], kd, record + kd.offset, &present);
      if (rc != 0) return rc;
      if (present && !kd.duplicates) {
        *st = kDuplicateKey;
        return -1;
      }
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
  if (rc == MDB_KEYEXIST && what == Change::kWrite) {
    *st = kDuplicateKey;
    return -1;
  }
  if (rc != 0) return rc;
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
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    }
    size_t n = store_key(d, k, record, place_of(header, k), f->scratch);
    MDB_val ak = val(f->scratch, n);
    MDB_val apk = val(record + d.keys[0].offset, d.keys[0].length);
    // The test above found the value free; a clash here is an LMDB error
    // (it ends the transaction with "22").
    rc = mdb_cursor_put(cur.c[k], &ak, &apk,
                        kd.duplicates ? 0 : MDB_NOOVERWRITE);
    if (rc != 0) return rc;
  }
  if (seq != seq_before) {
    rc = store_sequence(txn, e, seq);
    if (rc != 0) return rc;
  }
  if (shares) *st = kDuplicateAlt;
  return 0;
}

Status change(FileImpl* f, const char* record, Change what) {
  if (f->backing == Backing::kPlain) {
    if (what != Change::kWrite) return kUpdateNotAllowed;
    if (f->mode != OpenMode::kOutput) return kWriteNotAllowed;
    return seq_write(f, record);
  }
  Status allowed = may_change(f, what);
  if (!allowed.ok()) return allowed;
  for (;;) {
    uint64_t locked_identity = 0;
    bool must_wait = false;
    Status s = in_write_txn(f->env, [&](MDB_txn* txn, Status* st) -> int {
      return change_in_txn(txn, f, record, what, st, &locked_identity,
                           &must_wait);
    });
    if (s != kRecordLocked || !must_wait) return s;
    if (!wait_record(f, locked_identity, false)) return kRecordLocked;
  }
}

}  // namespace

Status File::write_batch(const char* records, size_t count, size_t* written,
                         Status* statuses) {
  FileImpl* f = impl_.get();
  if (written) *written = 0;
  if (f->mode == OpenMode::kClosed) return kWriteNotAllowed;
  const uint32_t rl = f->def.record_length;
  if (f->backing == Backing::kPlain) {
    if (f->mode != OpenMode::kOutput) return kWriteNotAllowed;
    for (size_t i = 0; i < count; ++i) {
      Status s = seq_write(f, records + i * rl);
      if (!s.ok()) return s;
      if (statuses) statuses[i] = s;
      if (written) ++*written;
    }
    return kOk;
  }
  Status allowed = may_change(f, Change::kWrite);
  if (!allowed.ok()) return allowed;
  size_t done = 0;
  // A retry after the map grew runs the whole batch again from the start.
  Status s = in_write_txn(f->env, [&](MDB_txn* txn, Status*) -> int {
    done = 0;
    for (size_t i = 0; i < count; ++i) {
      Status one = kOk;
      uint64_t unused_identity = 0;
      bool unused_wait = false;
      int rc = change_in_txn(txn, f, records + i * rl, Change::kWrite, &one,
                             &unused_identity, &unused_wait);
      if (rc != 0 && rc != -1) return rc;
      if (rc == 0) ++done;
      if (statuses) statuses[i] = one;
    }
    return 0;
  });
  if (s.ok() && written) *written = done;
  return s;
}

Status File::write(const char* record) {
  if (impl_->mode == OpenMode::kClosed) return kWriteNotAllowed;
  return change(impl_.get(), record, Change::kWrite);
}

Status File::rewrite(const char* record) {
  if (impl_->mode == OpenMode::kClosed) return kUpdateNotAllowed;
  return change(impl_.get(), record, Change::kRewrite);
}

Status File::erase(const char* record) {
  if (impl_->mode == OpenMode::kClosed) return kUpdateNotAllowed;
  return change(impl_.get(), record, Change::kDelete);
}

Status File::release_locks() {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  release_all(f);
  return kOk;
}

Status File::commit() {
  for (FileImpl* f = g_opens; f; f = f->next_open) release_all(f);
  return kOk;
}

Status File::count(uint64_t* records) {
  FileImpl* f = impl_.get();
  *records = 0;
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  if (f->backing == Backing::kPlain) {
    uint64_t size = 0;
    if (!platform::file_size(f->data_handle, &size)) return kPermanentError;
    *records = size / f->def.record_length;
    return kOk;
  }
  ReadTxn t(f);
  if (t.rc != 0) return status_from_mdb(t.rc);
  MDB_stat st;
  int rc = mdb_stat(f->rtxn, f->env->keys[0], &st);
  if (rc != 0) return status_from_mdb(rc);
  *records = st.ms_entries;
  return kOk;
}

size_t File::check(void (*report)(void*, const char*), void* ctx) {
  FileImpl* f = impl_.get();
  size_t faults = 0;
  char line[256];
  auto fault = [&](const char* what, int k) {
    ++faults;
    if (report) {
      std::snprintf(line, sizeof line, "key %d: %s", k, what);
      report(ctx, line);
    }
  };
  if (f->backing != Backing::kIndexed) return 0;
  ReadTxn t(f);
  if (t.rc != 0) {
    fault("storage cannot be read", 0);
    return faults;
  }
  const FileDef& d = f->def;
  uint64_t entries[kMaxKeys] = {};
  MDB_cursor* c = t.cursor(0);
  MDB_val k, v;
  int rc = c ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : MDB_NOTFOUND;
  static thread_local char body[kMaxRecordLength];
  for (; rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    ++entries[0];
    if (v.mv_size != f->header_length + d.record_length) {
      fault("record of the wrong length", 0);
      continue;
    }
    std::memcpy(body, static_cast<char*>(v.mv_data) + f->header_length,
                d.record_length);
    if (k.mv_size != d.keys[0].length ||
        std::memcmp(k.mv_data, body + d.keys[0].offset, k.mv_size) != 0)
      fault("record stored under a prime key it does not hold", 0);
    for (int n = 1; n < d.key_count; ++n) {
      uint64_t place = place_of(v.mv_data, n);
      size_t len = store_key(d, n, body, place, f->scratch);
      MDB_val ak = val(f->scratch, len), apk;
      if (mdb_get(f->rtxn, f->env->keys[n], &ak, &apk) != 0 ||
          apk.mv_size != k.mv_size ||
          std::memcmp(apk.mv_data, k.mv_data, k.mv_size) != 0)
        fault("record without its alternate key entry", n);
    }
  }
  for (int n = 1; n < d.key_count; ++n) {
    MDB_stat st;
    if (mdb_stat(f->rtxn, f->env->keys[n], &st) == 0 &&
        st.ms_entries != entries[0])
      fault("alternate key entries without their record", n);
  }
  return faults;
}

Status describe(const char* path, FileDef* def) {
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
  def->organisation = Organisation::kIndexed;
  def->record_length = stored.record_length;
  layout::keys_from_stored(stored, def);
  return kOk;
}

}  // namespace kalvoio::engine
