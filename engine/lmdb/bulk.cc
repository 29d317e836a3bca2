// Whole-file moves of an indexed file on the local disk (storage.h): the
// export reads the records database in prime-key order from one read
// transaction; the import fills a file that holds no record in one write
// transaction, each record with its identity and places as given (its
// header, and the storage keys of the keys with duplicates), and the
// sequence past every one.
#include <cstring>

#include "engine/lmdb/lmdb_file.h"

namespace kalvoio::engine {
namespace {

inline MDB_val val(const void* p, size_t n) {
  return MDB_val{n, const_cast<void*>(p)};
}

// An import's map must hold the whole file before its transaction begins
// (a map cannot grow while a transaction of the process is open): room for
// `records` of `d`, with the slack of a tree filled at random.
uint64_t room_for(const FileDef& d, uint64_t records) {
  uint64_t per = 16 + d.keys[0].length + 8u * d.key_count + d.record_length;
  for (int k = 1; k < d.key_count; ++k)
    per += 2 * (16 + d.keys[k].length + 8 + d.keys[0].length);
  return records * per * 3 / 2 + (uint64_t{1} << 20);
}

}  // namespace

Status LmdbFile::bulk_export(BulkExport each, void* ctx) {
  if (mode == OpenMode::kOutput || import_txn)
    return kReadNotAllowed;
  Status s = begin_read();
  if (!s.ok()) return s;
  MDB_cursor* c = cursor(0);
  if (!c) {
    read_failed = true;
    end_read();
    return Status::class9(kErrResource);
  }
  MDB_val k, v;
  int rc;
  uint64_t records = 0;
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0 && s.ok();
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    // Every record as a check finds it: its length, its prime key, and
    // an entry of every alternate key that leads back to it.
    const char* rec = static_cast<const char*>(v.mv_data) + header_length;
    if (v.mv_size != header_length + def.record_length ||
        k.mv_size != def.keys[0].length ||
        std::memcmp(k.mv_data, rec + def.keys[0].offset, k.mv_size) != 0) {
      s = Status::class9(kErrDamaged);
      break;
    }
    for (int n = 1; n < def.key_count && s.ok(); ++n) {
      size_t len = layout::store_key(def, n, rec,
                                     layout::place_of(v.mv_data, n), scratch);
      MDB_val ak = val(scratch, len), apk;
      if (mdb_get(rtxn, env->keys[n], &ak, &apk) != 0 ||
          apk.mv_size != k.mv_size ||
          std::memcmp(apk.mv_data, k.mv_data, k.mv_size) != 0)
        s = Status::class9(kErrDamaged);
    }
    if (!s.ok()) break;
    ++records;
    BulkRecord r;
    r.identity = layout::identity_of(v.mv_data);
    for (int n = 1; n < def.key_count; ++n)
      if (def.keys[n].duplicates) r.places[n] = layout::place_of(v.mv_data, n);
    r.record = rec;
    s = each(ctx, r);
  }
  if (s.ok() && rc != MDB_NOTFOUND) s = status_from_mdb(rc);
  // No entry without its record either.
  for (int n = 1; n < def.key_count && s.ok(); ++n) {
    MDB_stat st;
    if (mdb_stat(rtxn, env->keys[n], &st) != 0 || st.ms_entries != records)
      s = Status::class9(kErrDamaged);
  }
  cursor_placed[0] = false;
  read_failed = true;  // the export's snapshot is not kept
  end_read();
  return s;
}

Status LmdbFile::bulk_import_begin(uint64_t expected) {
  if (mode != OpenMode::kInputOutput || import_txn)
    return kWriteNotAllowed;
  drop_kept_snapshots();
  MDB_envinfo info;
  mdb_env_info(env->env, &info);
  const uint64_t need =
      (static_cast<uint64_t>(info.me_last_pgno) + 2) * env->page_size +
      room_for(def, expected);
  while (info.me_mapsize < need) {
    if (!env_grow(env)) return Status::class9(kErrDiskFull);
    mdb_env_info(env->env, &info);
  }
  int rc = env_begin_write(env, &import_txn);
  if (rc != 0) return status_from_mdb(rc);
  MDB_stat st;
  rc = mdb_stat(import_txn, env->keys[0], &st);
  if (rc == 0 && st.ms_entries != 0) {
    import_abort();
    return kWriteNotAllowed;  // only into a file that holds nothing
  }
  for (int k = 0; rc == 0 && k < def.key_count; ++k)
    rc = mdb_cursor_open(import_txn, env->keys[k], &import_cursors[k]);
  if (rc != 0) {
    import_abort();
    return status_from_mdb(rc);
  }
  import_highest = 0;
  import_failure = kOk;
  return kOk;
}

Status LmdbFile::bulk_import_add(const BulkRecord* records, size_t count) {
  if (!import_txn) return kWriteNotAllowed;
  if (!import_failure.ok()) return import_failure;
  const FileDef& d = def;
  const uint32_t hl = header_length;
  auto failed = [&](Status s) {
    import_failure = s;
    return s;
  };
  for (size_t i = 0; i < count; ++i) {
    const BulkRecord& r = records[i];
    MDB_val pk = val(r.record + d.keys[0].offset, d.keys[0].length);
    MDB_val rv;
    rv.mv_size = hl + d.record_length;
    // In prime-key order: each record goes after the last one (a key that
    // is not greater is refused, as one that came twice).
    int rc =
        mdb_cursor_put(import_cursors[0], &pk, &rv, MDB_APPEND | MDB_RESERVE);
    if (rc == MDB_KEYEXIST) return failed(kDuplicateKey);
    if (rc == MDB_MAP_FULL) return failed(Status::class9(kErrDiskFull));
    if (rc != 0) return failed(status_from_mdb(rc));
    uint8_t header[layout::kMaxHeaderLength] = {};
    layout::set_identity(header, r.identity);
    if (r.identity > import_highest) import_highest = r.identity;
    for (int k = 1; k < d.key_count; ++k) {
      if (!d.keys[k].duplicates) continue;
      layout::set_place(header, k, r.places[k]);
      if (r.places[k] > import_highest) import_highest = r.places[k];
    }
    std::memcpy(rv.mv_data, header, hl);
    std::memcpy(static_cast<char*>(rv.mv_data) + hl, r.record, d.record_length);
    for (int k = 1; k < d.key_count; ++k) {
      size_t n = layout::store_key(d, k, r.record, r.places[k], scratch);
      MDB_val ak = val(scratch, n);
      MDB_val apk = pk;
      rc = mdb_cursor_put(import_cursors[k], &ak, &apk, MDB_NOOVERWRITE);
      if (rc == MDB_KEYEXIST) return failed(kDuplicateKey);
      if (rc == MDB_MAP_FULL) return failed(Status::class9(kErrDiskFull));
      if (rc != 0) return failed(status_from_mdb(rc));
    }
  }
  return kOk;
}

Status LmdbFile::bulk_import_end(bool keep) {
  if (!import_txn) return kWriteNotAllowed;
  if (!keep || !import_failure.ok()) {
    Status s = keep ? import_failure : kOk;
    import_abort();
    return s;
  }
  for (auto& c : import_cursors) {
    if (c) mdb_cursor_close(c);
    c = nullptr;
  }
  // The next identity or place comes after every one stored.
  MDB_val k = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength), v;
  uint64_t seq = layout::kFirstSequence;
  int rc = mdb_get(import_txn, env->meta, &k, &v);
  if (rc == 0 && v.mv_size == 8) seq = layout::load_u64(v.mv_data);
  if (rc == 0 || rc == MDB_NOTFOUND) {
    if (seq <= import_highest) seq = import_highest + 1;
    v = val(&seq, 8);
    rc = mdb_put(import_txn, env->meta, &k, &v, 0);
  }
  if (rc == 0) {
    rc = mdb_txn_commit(import_txn);
    import_txn = nullptr;
  } else {
    import_abort();
  }
  return rc == 0 ? kOk : status_from_mdb(rc);
}

void LmdbFile::import_abort() {
  for (auto& c : import_cursors) {
    if (c) mdb_cursor_close(c);
    c = nullptr;
  }
  if (import_txn) mdb_txn_abort(import_txn);
  import_txn = nullptr;
}

}  // namespace kalvoio::engine
