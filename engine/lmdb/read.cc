// Reads of an indexed file of the local disk (lmdb_file.h): the read
// snapshot (a read transaction, kept between calls while nothing was
// committed: snapshots.h), seeks on one cursor per key, and the whole-file
// count and check.
#include <cstring>
#include <thread>

#include "engine/lmdb/lmdb_file.h"

namespace kalvoio::engine {

using layout::identity_of;
using layout::place_of;
using layout::store_key;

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
  MDB_val mk = mdb_value(key, key_length), v;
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
        mk = mdb_value(key, key_length);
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
      MDB_val ak = mdb_value(scratch, len), apk;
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

}  // namespace kalvoio::engine
