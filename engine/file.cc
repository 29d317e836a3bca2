// The engine's side of every file: what an open may do, the position rules
// of reads, the record-lock protocol and the sharing rules, the same on
// every storage (storage.h). The storage that KALVOIO_STORAGE names keeps
// the records.
//
// Map of this file:
//   the open list       opens of the process, their locks let go
//   definitions         sharing_of, valid_definition, definitions_match,
//                       status_from_platform, path_from_area
//   File: open, close   the storage's open, the view of an indexed file
//   record locks        waits within the lock-wait limit, the lock test of
//                       a read and of a change
//   reads               positions, find_step, read_record, start, read,
//                       read_next, read_previous
//   changes             may_change, write, write_batch, rewrite,
//                       rewrite_locked, erase
//   whole file          release_locks, commit, count, hold_snapshot,
//                       bulk moves, check
//   tools               describe, file_users, other word size,
//                       RequestLock
#include "engine/file.h"

#include <cstring>

#include "engine/file_impl.h"
#include "engine/storage.h"
#include "engine/storage_registry.h"

namespace kalvoio::engine {
namespace {

FileImpl* g_opens = nullptr;    // every open file of the process
bool g_changes_at_once = true;  // use_changes_at_once()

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

// Drops every record lock of an open.
void release_all(FileImpl* f) {
  if (f->store) f->store->release_locks();
  f->locks_held = false;
}

// One read snapshot of the open's storage, for the length of a call.
struct Snapshot {
  StorageFile* s;
  Status status;
  explicit Snapshot(FileImpl* f) : s(f->store.get()) {
    status = s->begin_read();
  }
  ~Snapshot() {
    if (status.ok()) s->end_read();
  }
};

// The sharing an open asks for: an output open, and an input-output open
// without record locks, have the file to themselves; an input open without
// record locks allows no writers beside it.
Sharing sharing_of(OpenMode mode, LockMode lm) {
  Sharing s;
  s.exclusive = mode == OpenMode::kOutput ||
                (lm == LockMode::kNone && mode == OpenMode::kInputOutput);
  s.writes = !s.exclusive && mode == OpenMode::kInputOutput;
  s.refuses_writers = !s.exclusive && !s.writes && lm == LockMode::kNone;
  return s;
}

}  // namespace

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

bool definitions_match(const FileDef& stored, const FileDef& d) {
  if (stored.record_length != d.record_length ||
      stored.key_count != d.key_count)
    return false;
  for (int k = 0; k < d.key_count; ++k) {
    if (stored.keys[k].offset != d.keys[k].offset ||
        stored.keys[k].length != d.keys[k].length ||
        stored.keys[k].duplicates != d.keys[k].duplicates)
      return false;
  }
  return true;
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
void File::set_for_copy(bool on) { impl_->for_copy = on; }
Status File::mark_complete() {
  if (impl_->mode == OpenMode::kClosed) return kNotOpen;
  return impl_->store->mark_complete();
}

Status File::open(const FileDef& def, OpenMode mode, Storage* on) {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kClosed) return kAlreadyOpen;
  if (mode == OpenMode::kClosed) return kPermanentError;
  if (!valid_definition(def)) return kAttributeConflict;
  if (def.path_area == nullptr) return kFileNotFound;
  if (Status p = path_from_area(def.path_area, def.path_area_length, f->path);
      !p.ok())
    return p;
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) return failure;

  StoredFacts facts;
  Sharing sharing = sharing_of(mode, def.lock_mode);
  sharing.copy = f->for_copy;
  Status s = st->open(f->path, def, mode, sharing, &facts, &f->store);
  if (!s.ok()) {
    f->store.reset();
    // An output open makes its file, so "no such file" there means that
    // there is no directory to make it in (the directory part names
    // nothing, or names something that is not a directory): a permanent
    // error. "35" stays the answer of an input or input-output open that
    // finds no file, the usual sign that the file is yet to be created.
    if (mode == OpenMode::kOutput && s == kFileNotFound) return kPermanentError;
    return s;
  }
  f->def = def;
  f->indexed = facts.indexed;
  if (facts.indexed && def.organisation == Organisation::kRecordSequential) {
    // The view reads the records of the indexed file in prime-key order.
    f->def.key_count = facts.stored.key_count;
    std::memcpy(f->def.keys, facts.stored.keys, sizeof f->def.keys);
  }
  f->retry = def.retry_on_lock;
  f->changes_at_once = g_changes_at_once && st->capabilities().changes_at_once;
  f->seeks_below = g_changes_at_once && st->capabilities().seeks_below;
  f->snapshot_held = false;
  f->locks_held = false;
  f->key_of_reference = 0;
  f->position = Position::kBeforeFirst;
  f->mode = mode;
  link_open(f);
  return kOk;
}

Status File::close() {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  Status s = f->store->close();
  f->store.reset();
  unlink_open(f);
  f->mode = OpenMode::kClosed;
  f->indexed = false;
  f->locks_held = false;
  return s;
}

namespace {

// set_lock_wait_notice()'s notice, or nullptr.
void (*g_lock_wait_notice)(const char*, size_t) = nullptr;

// What a refused lock test reports: the record locked by another open,
// or the loss of what the open stands on when that made the refusal.
Status refused(const FileImpl* f) {
  return f->store->connection_lost() ? Status::class9(kErrStorageLost)
                                     : kRecordLocked;
}

// Waits for the lock of record `identity` (prime key `prime_key`, or
// nullptr where unknown, for the notice) to be free (with the settings'
// limit). Takes it when `keep`; false when the time ran out or the lock
// belongs to another open of this process (the engine is used by one
// thread at a time, so waiting for such a lock would wait for ever).
bool wait_record(FileImpl* f, uint64_t identity, bool keep,
                 const char* prime_key) {
  if (f->store->locked_in_this_process(identity)) return false;
  if (g_lock_wait_notice) g_lock_wait_notice(prime_key, f->def.keys[0].length);
  if (!f->store->wait_lock(identity, keep, settings().lock_wait_ms))
    return false;
  if (keep) {
    f->locks_held = true;
    f->last_locked = identity;
  }
  return true;
}

// Checks (and with `take`, takes) the lock of a record about to be read.
// kRetry tells that the caller must wait and look the record up again;
// kNoHint that the process cannot take record locks of this file (9/075).
LockCheck check_record_lock(FileImpl* f, uint64_t identity, bool take) {
  // A held snapshot is one committed state: no lock of another open can
  // change what it shows.
  if (f->def.lock_mode != LockMode::kManual || f->snapshot_held)
    return LockCheck::kFree;
  if (take) {
    LockCheck lc = f->store->try_lock(identity);
    if (lc == LockCheck::kFree) {
      f->locks_held = true;
      f->last_locked = identity;
      return LockCheck::kFree;
    }
    if (lc == LockCheck::kNoHint) return lc;
  } else if (!f->store->locked_by_other(identity, false)) {
    return LockCheck::kFree;
  }
  return f->retry ? LockCheck::kRetry : LockCheck::kLocked;
}

// Lock test for a rewrite or delete: another open's lock on the record
// refuses it (or, with the flag, makes the caller wait and try again).
LockCheck check_for_change(void* ctx, uint64_t identity) {
  FileImpl* f = static_cast<FileImpl*>(ctx);
  if (f->def.lock_mode != LockMode::kManual) return LockCheck::kFree;
  // Not asked about a record this open holds locked itself (the rewrite
  // after a locked read).
  if (f->locks_held && f->last_locked == identity) return LockCheck::kFree;
  if (!f->store->locked_by_other(identity, true)) return LockCheck::kFree;
  return f->retry ? LockCheck::kRetry : LockCheck::kLocked;
}

// check_for_change() (`take` false) and take_for_rewrite() (true) stated
// as the rule that a storage applies inside the change itself.
ChangeLockRule lock_rule(const FileImpl* f, bool take) {
  ChangeLockRule r;
  r.mind = f->def.lock_mode == LockMode::kManual;
  r.take = take;
  r.retry = f->retry;
  r.own = r.mind && f->locks_held;
  r.own_identity = f->last_locked;
  return r;
}

// One attempt at a rewrite or delete, its lock test asked of the storage
// between its steps or, where it declares it can, applied in the change.
Status change_once(FileImpl* f, Change what, const char* record,
                   const ChangeLockTest& test, bool take, uint64_t* locked,
                   bool* must_wait, bool* passed) {
  *passed = false;
  if (!f->changes_at_once)
    return f->store->change(what, record, test, locked, must_wait);
  return f->store->change_at_once(what, record, lock_rule(f, take), test,
                                  locked, must_wait, passed);
}

void deliver(FileImpl* f, const Entry& e, char* out, uint32_t* length_read) {
  size_t n = e.record_length < f->def.record_length ? e.record_length
                                                    : f->def.record_length;
  std::memcpy(out, e.record, n);
  if (length_read) *length_read = static_cast<uint32_t>(n);
}

void keep_position(FileImpl* f, Position p, const Entry& e) {
  f->position = p;
  f->pos_key_length = e.key_length;
  std::memcpy(f->pos_key, e.key, e.key_length);
}

// Does the entry after (or before) the kept position share key `k`'s value?
bool neighbour_shares_value(FileImpl* f, int k, bool forward) {
  if (k == 0 || !f->def.keys[k].duplicates) return false;
  Entry n;
  if (!f->store
           ->seek(k, forward ? Seek::kNext : Seek::kPrevious, nullptr, 0,
                  kKeyOnly, &n)
           .ok())
    return false;
  size_t len = f->def.keys[k].length;
  return n.key_length >= len && std::memcmp(n.key, f->pos_key, len) == 0;
}

bool may_read(const FileImpl* f) {
  return f->mode != OpenMode::kClosed && f->mode != OpenMode::kOutput;
}

bool keyed_read_allowed(const FileImpl* f, int key) {
  return may_read(f) && f->indexed &&
         f->def.organisation == Organisation::kIndexed && key >= 0 &&
         key < f->def.key_count;
}

// Finds the entry of a read next / previous from the kept position, in
// the open snapshot: "00", "10" (nothing that way; the position moves past
// the end), "46", or a failure. The cursor moves by keys alone; only the
// entry it ends on brings its record.
Status find_step(FileImpl* f, int key, bool forward, Entry* e) {
  StorageFile* s = f->store.get();
  Status st = kAtEnd;
  switch (f->position) {
    case Position::kUndefined:
      return kNoValidPosition;
    case Position::kPastEnd:
      if (forward) return kNoValidPosition;
      st = s->seek(key, Seek::kLast, nullptr, 0, kKeyOnly, e);
      break;
    case Position::kPastBegin:
      if (!forward) return kNoValidPosition;
      st = s->seek(key, Seek::kFirst, nullptr, 0, kKeyOnly, e);
      break;
    case Position::kBeforeFirst:
      st = forward ? s->seek(key, Seek::kFirst, nullptr, 0, kKeyOnly, e)
                   : kAtEnd;
      break;
    case Position::kAt:
    case Position::kOn: {
      if (!forward && f->seeks_below && f->pos_key_length < sizeof f->pos_key) {
        // The entry before the record read (kOn): the last one below its
        // key. After a start (kAt) the entry at the key itself counts: the
        // last one below the key followed by a zero byte, the least key
        // above it.
        uint8_t below[sizeof f->pos_key];
        std::memcpy(below, f->pos_key, f->pos_key_length);
        const bool at = f->position == Position::kAt;
        below[f->pos_key_length] = 0;
        st = s->seek_below(key, below, f->pos_key_length + (at ? 1 : 0),
                           kKeyOnly, e);
        if (st.ok()) {
          int order = compare_keys(e->key, e->key_length, f->pos_key,
                                   f->pos_key_length);
          if (order > 0 || (order == 0 && !at))
            return Status::class9(kErrDamaged);
        }
        break;
      }
      st = s->seek(key, Seek::kAtLeast, f->pos_key, f->pos_key_length, kKeyOnly,
                   e);
      bool exact = st.ok() && e->key_length == f->pos_key_length &&
                   std::memcmp(e->key, f->pos_key, e->key_length) == 0;
      if (forward) {
        if (exact && f->position == Position::kOn)
          st = s->seek(key, Seek::kNext, nullptr, 0, kKeyOnly, e);
      } else if (st == kAtEnd) {
        st = s->seek(key, Seek::kLast, nullptr, 0, kKeyOnly, e);
      } else if (st.ok() && !(exact && f->position == Position::kAt)) {
        st = s->seek(key, Seek::kPrevious, nullptr, 0, kKeyOnly, e);
      }
      // In a sound file the entry found lies past the kept key in the
      // direction of the read (or is that key, after a start). One that
      // does not comes from a damaged page: reading on would go round in
      // circles.
      if (st.ok()) {
        int order =
            compare_keys(e->key, e->key_length, f->pos_key, f->pos_key_length);
        if (!forward) order = -order;
        if (order < 0 || (order == 0 && f->position == Position::kOn))
          return Status::class9(kErrDamaged);
      }
      break;
    }
  }
  if (st == kAtEnd)
    f->position = forward ? Position::kPastEnd : Position::kPastBegin;
  if (!st.ok()) return st;
  return s->seek(key, Seek::kCurrent, nullptr, 0, 0, e);
}

// A keyed read (`step` false) or a read next / previous: finds the record,
// minds its lock, delivers it and keeps the position.
Status read_record(FileImpl* f, int key, const char* key_value, char* record,
                   uint32_t* length_read, bool lock, bool step, bool forward) {
  bool have_lock = false;  // `lock`: this call holds the record's lock
  uint64_t locked = 0;
  const KeyDef& k0 = f->def.keys[0];
  char waited[kMaxKeyLength];  // the prime key of the record waited for
  for (;;) {
    uint64_t identity = 0;
    {
      Snapshot t(f);
      if (!t.status.ok()) return t.status;
      Entry e;
      Status st;
      if (step) {
        st = find_step(f, key, forward, &e);
      } else {
        st = f->store->seek(key, Seek::kEqual, key_value,
                            f->def.keys[key].length, 0, &e);
        if (!st.ok()) f->position = Position::kUndefined;
      }
      if (!st.ok()) return st;
      identity = e.identity;
      bool mine = have_lock && identity == locked;
      LockCheck lc =
          mine ? LockCheck::kFree : check_record_lock(f, identity, lock);
      if (lc == LockCheck::kLocked) return refused(f);
      if (lc == LockCheck::kNoHint) return Status::class9(kErrResource);
      if (lc == LockCheck::kFree && lock && !mine &&
          !f->store->snapshot_is_newest()) {
        // Locked just now: this snapshot may predate a change that the
        // lock's previous holder committed before it let go. Look again.
        have_lock = true;
        locked = identity;
        continue;
      }
      if (lc == LockCheck::kFree) {
        deliver(f, e, record, length_read);
        keep_position(f, Position::kOn, e);
        return neighbour_shares_value(f, key, forward) ? kDuplicateAlt : kOk;
      }
      if (e.record_length >= k0.offset + k0.length)
        std::memcpy(waited, e.record + k0.offset, k0.length);
      else
        std::memset(waited, ' ', k0.length);
    }
    // Locked by another open and the flag is on: wait outside the read
    // snapshot, then look the record up again.
    if (!wait_record(f, identity, lock, waited)) return refused(f);
    have_lock = lock;
    locked = identity;
  }
}

}  // namespace

Status File::start(int key, const char* record, size_t compare_length) {
  FileImpl* f = impl_.get();
  if (!keyed_read_allowed(f, key)) return kReadNotAllowed;
  const KeyDef& kd = f->def.keys[key];
  size_t len = compare_length == 0 || compare_length > kd.length
                   ? kd.length
                   : compare_length;
  f->key_of_reference = key;
  Snapshot t(f);
  if (!t.status.ok()) return t.status;
  Entry e;
  Status st = f->store->seek(key, Seek::kAtLeast, record + kd.offset, len,
                             kKeyOnly, &e);
  if (!st.ok()) {
    f->position = Position::kUndefined;
    return st == kAtEnd ? kNotFound : st;
  }
  keep_position(f, Position::kAt, e);
  return kOk;
}

Status File::read(int key, char* record, bool lock) {
  FileImpl* f = impl_.get();
  if (!keyed_read_allowed(f, key)) return kReadNotAllowed;
  f->key_of_reference = key;
  return read_record(f, key, record + f->def.keys[key].offset, record, nullptr,
                     lock, false, true);
}

Status File::read_next(char* record, uint32_t* length_read, bool lock) {
  FileImpl* f = impl_.get();
  if (!may_read(f)) return kReadNotAllowed;
  if (!f->indexed) {
    if (f->mode != OpenMode::kInput) return kReadNotAllowed;
    // As in an indexed file, a read after the end has been reported finds
    // no valid next record ("46"); the end is reported once.
    if (f->position == Position::kPastEnd) return kNoValidPosition;
    Status s = f->store->seq_read_next(record, length_read);
    if (s == kAtEnd) f->position = Position::kPastEnd;
    return s;
  }
  return read_record(f, f->key_of_reference, nullptr, record, length_read, lock,
                     true, true);
}

Status File::read_previous(char* record, bool lock) {
  FileImpl* f = impl_.get();
  if (!may_read(f) || !f->indexed ||
      f->def.organisation != Organisation::kIndexed)
    return kReadNotAllowed;
  return read_record(f, f->key_of_reference, nullptr, record, nullptr, lock,
                     true, false);
}

namespace {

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

Status change(FileImpl* f, const char* record, Change what) {
  if (!f->indexed) {
    if (what != Change::kWrite) return kUpdateNotAllowed;
    if (f->mode != OpenMode::kOutput) return kWriteNotAllowed;
    return f->store->seq_write(record);
  }
  Status allowed = may_change(f, what);
  if (!allowed.ok()) return allowed;
  const ChangeLockTest test{check_for_change, f};
  for (;;) {
    uint64_t locked_identity = 0;
    bool must_wait = false, passed = false;
    Status s =
        what == Change::kWrite
            ? f->store->change(what, record, test, &locked_identity, &must_wait)
            : change_once(f, what, record, test, false, &locked_identity,
                          &must_wait, &passed);
    if (s != kRecordLocked) return s;
    // A rewrite or delete waits for the record its prime key names.
    const char* key =
        what == Change::kWrite ? nullptr : record + f->def.keys[0].offset;
    if (!must_wait || !wait_record(f, locked_identity, false, key))
      return refused(f);
  }
}

}  // namespace

Status File::write_batch(const char* records, size_t count, size_t* written,
                         Status* statuses) {
  FileImpl* f = impl_.get();
  if (written) *written = 0;
  if (f->mode == OpenMode::kClosed) return kWriteNotAllowed;
  const uint32_t rl = f->def.record_length;
  if (!f->indexed) {
    if (f->mode != OpenMode::kOutput) return kWriteNotAllowed;
    for (size_t i = 0; i < count; ++i) {
      Status s = f->store->seq_write(records + i * rl);
      if (!s.ok()) return s;
      if (statuses) statuses[i] = s;
      if (written) ++*written;
    }
    return kOk;
  }
  Status allowed = may_change(f, Change::kWrite);
  if (!allowed.ok()) return allowed;
  return f->store->write_batch(records, count, written, statuses);
}

Status File::write(const char* record) {
  if (impl_->mode == OpenMode::kClosed) return kWriteNotAllowed;
  return change(impl_.get(), record, Change::kWrite);
}

Status File::rewrite(const char* record) {
  if (impl_->mode == OpenMode::kClosed) return kUpdateNotAllowed;
  return change(impl_.get(), record, Change::kRewrite);
}

namespace {

// The lock test of a locked rewrite: takes the record's lock for the open
// inside the change (the read's lock), unless the open holds it already.
struct LockedRewrite {
  FileImpl* f;
  bool read_done = false;
};

LockCheck take_for_rewrite(void* ctx, uint64_t identity) {
  LockedRewrite* lr = static_cast<LockedRewrite*>(ctx);
  FileImpl* f = lr->f;
  if (f->def.lock_mode == LockMode::kManual &&
      !(f->locks_held && f->last_locked == identity)) {
    LockCheck lc = f->store->try_lock(identity);
    if (lc == LockCheck::kNoHint) return lc;
    if (lc != LockCheck::kFree)
      return f->retry ? LockCheck::kRetry : LockCheck::kLocked;
    f->locks_held = true;
    f->last_locked = identity;
  }
  lr->read_done = true;
  return LockCheck::kFree;
}

// Where other opens are taking record locks of the file now, the record's
// lock is taken before the change, from a read snapshot, so that the change
// (which excludes every other writer of the file) does not hold the
// kernel's lock call too. The change's own test then finds the lock held by
// the open. Anything else (the record not there, locked, or replaced since
// the snapshot: another identity) leaves it to the change, which decides as
// it always does; a lock taken here on a record the change does not find
// goes with the others at the end of the call.
void lock_before_change(FileImpl* f, const char* record) {
  const KeyDef& k0 = f->def.keys[0];
  Snapshot t(f);
  Entry e;
  if (!t.status.ok() ||
      !f->store->seek(0, Seek::kEqual, record + k0.offset, k0.length, 0, &e)
           .ok() ||
      (f->locks_held && f->last_locked == e.identity))
    return;
  if (f->store->try_lock(e.identity) == LockCheck::kFree) {
    f->locks_held = true;
    f->last_locked = e.identity;
  }
}

}  // namespace

Status File::rewrite_locked(char* area, const char* record, bool* read_done) {
  FileImpl* f = impl_.get();
  *read_done = false;
  if (!keyed_read_allowed(f, 0) || !may_change(f, Change::kRewrite).ok()) {
    // Whatever refuses the read or the rewrite refuses it as the steps
    // one after the other do.
    Status s = read(0, area, true);
    if (s.is_class0()) {
      *read_done = true;
      std::memcpy(area, record, f->def.record_length);
      s = rewrite(area);
    }
    if (f->mode != OpenMode::kClosed) release_all(f);
    return s;
  }
  f->key_of_reference = 0;
  if (f->def.lock_mode == LockMode::kManual && f->store->lock_before_change())
    lock_before_change(f, record);
  LockedRewrite lr{f};
  const ChangeLockTest test{take_for_rewrite, &lr};
  Status s;
  for (;;) {
    uint64_t locked_identity = 0;
    bool must_wait = false, passed = false;
    s = change_once(f, Change::kRewrite, record, test, true, &locked_identity,
                    &must_wait, &passed);
    if (passed) lr.read_done = true;
    if (s != kRecordLocked) break;
    // Wait outside the change, holding the lock once it is free; the
    // change then starts again.
    if (!must_wait || !wait_record(f, locked_identity, true,
                                   record + f->def.keys[0].offset)) {
      s = refused(f);
      break;
    }
  }
  if (lr.read_done) {
    *read_done = true;
    std::memcpy(area, record, f->def.record_length);
    const KeyDef& k0 = f->def.keys[0];
    f->position = Position::kOn;
    f->pos_key_length = k0.length;
    std::memcpy(f->pos_key, record + k0.offset, k0.length);
  } else if (s != kRecordLocked && s != Status::class9(kErrResource)) {
    f->position = Position::kUndefined;  // as after a failed keyed read
  }
  release_all(f);
  return s;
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

Status File::check_locks() {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  return f->store->check_locks();
}

Status File::commit() {
  for (FileImpl* f = g_opens; f; f = f->next_open) release_all(f);
  return kOk;
}

Status File::count(uint64_t* records) {
  FileImpl* f = impl_.get();
  *records = 0;
  if (f->mode == OpenMode::kClosed) return kNotOpen;
  return f->store->count(records);
}

Status File::hold_snapshot() {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kInput || !f->indexed) return kReadNotAllowed;
  Status s = f->store->hold_snapshot();
  if (s.ok()) f->snapshot_held = true;
  return s;
}

bool File::bulk() const {
  const FileImpl* f = impl_.get();
  return f->mode != OpenMode::kClosed && f->indexed && f->store->bulk();
}

Status File::export_records(BulkExport each, void* ctx) {
  FileImpl* f = impl_.get();
  if ((f->mode != OpenMode::kInput && f->mode != OpenMode::kInputOutput) ||
      !f->indexed || f->def.organisation != Organisation::kIndexed)
    return kReadNotAllowed;
  return f->store->bulk_export(each, ctx);
}

Status File::import_begin(uint64_t expected) {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kInputOutput || !f->indexed ||
      f->def.lock_mode != LockMode::kNone)
    return kWriteNotAllowed;
  return f->store->bulk_import_begin(expected);
}

Status File::import_add(const BulkRecord* records, size_t count) {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kInputOutput || !f->indexed) return kWriteNotAllowed;
  return f->store->bulk_import_add(records, count);
}

Status File::import_end(bool keep) {
  FileImpl* f = impl_.get();
  if (f->mode != OpenMode::kInputOutput || !f->indexed) return kWriteNotAllowed;
  return f->store->bulk_import_end(keep);
}

size_t File::check(void (*report)(void*, const char*), void* ctx) {
  FileImpl* f = impl_.get();
  if (f->mode == OpenMode::kClosed || !f->indexed) return 0;
  return f->store->check(report, ctx);
}

Status describe(const char* path, FileDef* def, Storage* on) {
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) return failure;
  return st->describe(path, def);
}

void set_lock_wait_notice(void (*notice)(const char*, size_t)) {
  g_lock_wait_notice = notice;
}

void use_changes_at_once(bool on) { g_changes_at_once = on; }

bool file_users(const char* path, std::vector<FileUser>* out, std::string* why,
                Storage* on) {
  out->clear();
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) {
    *why = "no storage";
    return false;
  }
  return st->users(path, out, why);
}

bool made_by_other_word_size(const char* path, Storage* on) {
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  return st != nullptr && st->other_word_size(path);
}

Status RequestLock::acquire(const char* path_area, size_t path_area_length) {
  release();
  char path[kMaxPathLength + 1];
  if (Status p = path_from_area(path_area, path_area_length, path); !p.ok())
    return p;
  Status failure = kOk;
  Storage* st = storage(&failure);
  if (st == nullptr) return failure;
  intptr_t h = -1;
  Status s = st->request_lock(path, &h);
  if (s.ok()) {
    handle_ = h;
    granted_by_ = st;
  }
  return s;
}

void RequestLock::release() {
  if (handle_ == -1) return;
  granted_by_->request_unlock(handle_);
  handle_ = -1;
  granted_by_ = nullptr;
}

}  // namespace kalvoio::engine
