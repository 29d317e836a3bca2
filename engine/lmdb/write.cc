// Changes of an indexed file of the local disk (lmdb_file.h): a write,
// rewrite or delete, or a batch of writes, in one LMDB write transaction
// (write_txn.h). A change is a row of named steps (change_in_txn): the old
// record found and its lock asked, the identity and places taken with
// every test that can refuse the change, the record put, the alternate
// key entries moved, the sequence stored; every refusal comes before
// anything is changed.
#include <cstring>

#include "engine/lmdb/lmdb_file.h"
#include "engine/lmdb/write_txn.h"

namespace kalvoio::engine {
namespace {

using layout::identity_of;
using layout::place_of;
using layout::store_key;

// Reads the "sequence" counter of the file inside a write transaction.
int next_sequence(MDB_txn* txn, Env* e, uint64_t* seq) {
  MDB_val k = mdb_value(layout::kMetaSeqKey, layout::kMetaSeqKeyLength), v;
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
  MDB_val k = mdb_value(layout::kMetaSeqKey, layout::kMetaSeqKeyLength),
          v = mdb_value(&seq, 8);
  return mdb_put(txn, e->meta, &k, &v, 0);
}

// Is there an entry of key `k` (an alternate key) with this value, other
// than the one at place `skip_place`? Searches with the cursor `c` on key
// `k`'s database, which the caller keeps to put the new entry: the put then
// usually finds its place on the page the search ended on.
int value_present(MDB_cursor* c, const KeyDef& kd, const char* value,
                  bool* present, uint64_t skip_place = 0) {
  MDB_val key = mdb_value(value, kd.length), v;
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

// One change of an indexed file under way inside a write transaction:
// what its steps share.
struct OneChange {
  OneChange(MDB_txn* t, LmdbFile* file, const char* rec, Change w)
      : txn(t),
        f(file),
        d(file->def),
        e(file->env),
        hl(file->header_length),
        record(rec),
        what(w),
        pk(mdb_value(rec + d.keys[0].offset, d.keys[0].length)) {}

  MDB_txn* txn;
  LmdbFile* f;
  const FileDef& d;
  Env* e;
  const uint32_t hl;  // the record header's length
  const char* record;
  const Change what;
  MDB_val pk;  // the record's prime key
  // The old record's header and body (rewrite, delete), copied out of the
  // map before anything in this transaction changes it.
  uint8_t old_header[layout::kMaxHeaderLength];
  const char* old_body = nullptr;
  // The alternate keys whose value stays: they keep their entry and place.
  bool keeps[kMaxKeys] = {};
  // The new record's header, and the file's sequence as read and as left
  // by the identity and places taken from it.
  uint8_t header[layout::kMaxHeaderLength];
  uint64_t seq = 0, seq_before = 0;
  // An alternate key with duplicates now holds its value more than once.
  bool shares = false;
  ChangeCursors cur;
};

// Rewrite, delete: finds the record by its prime key and asks the lock
// test about it ("23" when there is none, 9/068 when another open holds
// its lock), then copies its header and body out of the map. A write
// learns whether its prime key is taken from its own put.
Step find_old_record(OneChange& c, const ChangeLockTest* lock_test,
                     LockRefusal* refusal) {
  MDB_val old;
  int rc = mdb_get(c.txn, c.e->keys[0], &c.pk, &old);
  if (rc == MDB_NOTFOUND) return Step::refuse(kNotFound);
  if (rc != 0) return Step::lmdb(rc);
  if (old.mv_size < c.hl) return Step::lmdb(MDB_CORRUPTED);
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
  static thread_local char old_copy[kMaxRecordLength];
  std::memcpy(c.old_header, old.mv_data, c.hl);
  size_t n = old.mv_size - c.hl;
  if (n > c.d.record_length) n = c.d.record_length;
  std::memcpy(old_copy, static_cast<const char*>(old.mv_data) + c.hl, n);
  c.old_body = old_copy;
  return Step::lmdb(0);
}

// The old record's entry of alternate key `k` goes.
int delete_old_entry(OneChange& c, int k) {
  uint64_t place = place_of(c.old_header, k);
  size_t n = store_key(c.d, k, c.old_body, place, c.f->scratch);
  MDB_val ak = mdb_value(c.f->scratch, n);
  int rc = mdb_del(c.txn, c.e->keys[k], &ak, nullptr);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// Delete: the record's alternate key entries, then the record.
Step delete_record(OneChange& c) {
  for (int k = 1; k < c.d.key_count; ++k) {
    int rc = delete_old_entry(c, k);
    if (rc != 0) return Step::lmdb(rc);
  }
  return Step::lmdb(mdb_del(c.txn, c.e->keys[0], &c.pk, nullptr));
}

// Write, rewrite: the identity and places of the new record. An alternate
// key whose value stays keeps its entry and place; a new value gets a new
// place from the sequence, which is read only when some key needs one.
// Every test that can refuse the change on an alternate key ("22": a
// unique value taken) comes here, before anything is changed.
Step take_places(OneChange& c) {
  const FileDef& d = c.d;
  bool needs_sequence = c.what == Change::kWrite;
  for (int k = 1; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    c.keeps[k] = c.what == Change::kRewrite &&
                 std::memcmp(c.old_body + kd.offset, c.record + kd.offset,
                             kd.length) == 0;
    needs_sequence |= !c.keeps[k];
  }
  int rc = 0;
  if (needs_sequence) {
    rc = next_sequence(c.txn, c.e, &c.seq);
    if (rc != 0) return Step::lmdb(rc);
  }
  c.seq_before = c.seq;

  uint64_t identity =
      c.what == Change::kWrite ? c.seq++ : identity_of(c.old_header);
  layout::set_identity(c.header, identity);
  for (int k = 1; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    uint64_t place;
    if (c.keeps[k]) {
      place = place_of(c.old_header, k);
      if (kd.duplicates) {
        bool other = false;
        rc = c.cur.open(c.txn, c.e->keys[k], k);
        if (rc == 0)
          rc = value_present(c.cur.c[k], kd, c.record + kd.offset, &other,
                             place);
        if (rc != 0) return Step::lmdb(rc);
        c.shares |= other;
      }
    } else {
      bool present = false;
      rc = c.cur.open(c.txn, c.e->keys[k], k);
      if (rc == 0)
        rc = value_present(c.cur.c[k], kd, c.record + kd.offset, &present);
      if (rc != 0) return Step::lmdb(rc);
      if (present && !kd.duplicates) return Step::refuse(kDuplicateKey);
      c.shares |= present;
      place = c.seq++;
    }
    layout::set_place(c.header, k, place);
  }
  return Step::lmdb(0);
}

// The record itself under its prime key, behind its header: a write's put
// is also its test of the prime key ("22"), and the last test that can
// refuse it (nothing is changed yet).
Step put_record(OneChange& c) {
  const bool write = c.what == Change::kWrite;
  MDB_val rv;
  rv.mv_size = c.hl + c.d.record_length;
  int rc = mdb_put(c.txn, c.e->keys[0], &c.pk, &rv,
                   MDB_RESERVE | (write ? MDB_NOOVERWRITE : 0));
  if (rc == MDB_KEYEXIST && write) return Step::refuse(kDuplicateKey);
  if (rc != 0) return Step::lmdb(rc);
  std::memcpy(rv.mv_data, c.header, c.hl);
  std::memcpy(static_cast<char*>(rv.mv_data) + c.hl, c.record,
              c.d.record_length);
  return Step::lmdb(0);
}

// The entries of the alternate keys whose value changed: a rewrite's old
// entry goes, the new one comes at its new place.
Step put_alternate_entries(OneChange& c) {
  const FileDef& d = c.d;
  for (int k = 1; k < d.key_count; ++k) {
    if (c.keeps[k]) continue;
    const KeyDef& kd = d.keys[k];
    int rc = 0;
    if (c.what == Change::kRewrite) {
      rc = delete_old_entry(c, k);
      if (rc != 0) return Step::lmdb(rc);
    }
    size_t n = store_key(d, k, c.record, place_of(c.header, k), c.f->scratch);
    MDB_val ak = mdb_value(c.f->scratch, n);
    MDB_val apk = mdb_value(c.record + d.keys[0].offset, d.keys[0].length);
    // The test above found the value free; a clash here is an LMDB error
    // (it ends the transaction with "22").
    rc = mdb_cursor_put(c.cur.c[k], &ak, &apk,
                        kd.duplicates ? 0 : MDB_NOOVERWRITE);
    if (rc != 0) return Step::lmdb(rc);
  }
  return Step::lmdb(0);
}

// One change of an indexed file inside the caller's write transaction.
// A refusal ("22", "23", 9/068) always comes before the change has put or
// deleted anything, so a batch can carry on in the same transaction. On
// success *st is "02" when an alternate key with duplicates now holds the
// value more than once, else it is left alone.
Step change_in_txn(MDB_txn* txn, LmdbFile* f, const char* record, Change what,
                   const ChangeLockTest* lock_test, Status* st,
                   LockRefusal* refusal) {
  OneChange c(txn, f, record, what);
  Step step;
  if (what != Change::kWrite) {
    step = find_old_record(c, lock_test, refusal);
    if (!step.went_through()) return step;
  }
  if (what == Change::kDelete) return delete_record(c);
  step = take_places(c);
  if (step.went_through()) step = put_record(c);
  if (step.went_through()) step = put_alternate_entries(c);
  if (!step.went_through()) return step;
  if (c.seq != c.seq_before) {
    int rc = store_sequence(txn, c.e, c.seq);
    if (rc != 0) return Step::lmdb(rc);
  }
  if (c.shares) *st = kDuplicateAlt;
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

}  // namespace kalvoio::engine
