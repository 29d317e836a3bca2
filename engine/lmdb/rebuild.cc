// The rebuild of an indexed file, on the storage directly: the definition,
// the counters and every record with its header are copied into a fresh
// LMDB file (layout.h), every alternate key entry is made anew from the
// records, and the new file is renamed over the old once complete.
#include <lmdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/fresh_name.h"
#include "engine/lmdb/env.h"
#include "engine/lmdb/layout.h"
#include "engine/lmdb/lmdb_file.h"
#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

inline MDB_val val(const void* p, size_t n) {
  return MDB_val{n, const_cast<void*>(p)};
}

inline std::string bytes(const MDB_val& v) {
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The copy of one file into a new one.
class Rebuilder {
 public:
  // `temp` names the new file, just made and open on `made`.
  Rebuilder(const std::string& path, const FileDef& def,
            const std::string& temp, platform::Handle made,
            RebuildReport* report)
      : path_(path), def_(def), temp_(temp), made_(made), r_(report) {}
  ~Rebuilder() { close_all(); }

  // Writes the new file. Returns "00", or the status with r_->stop and
  // *why set.
  Status run(std::string* why);

 private:
  Status fail_mdb(const char* what, int rc, std::string* why) {
    r_->stop = RebuildStop::kFailed;
    *why = std::string(what) + ": " + mdb_strerror(rc);
    return status_from_mdb(rc);
  }
  Status record_fault(RebuildStop stop, const MDB_val& prime) {
    r_->stop = stop;
    r_->prime_key = bytes(prime);
    return Status::class9(kErrDamaged);
  }
  void close_all() {
    if (wtxn_) mdb_txn_abort(wtxn_);
    if (rtxn_) mdb_txn_abort(rtxn_);
    if (dst_) mdb_env_close(dst_);
    if (src_) mdb_env_close(src_);
    wtxn_ = rtxn_ = nullptr;
    dst_ = src_ = nullptr;
  }

  const std::string& path_;
  const FileDef& def_;
  std::string temp_;
  platform::Handle made_;
  RebuildReport* r_;
  MDB_env* src_ = nullptr;
  MDB_env* dst_ = nullptr;
  MDB_txn* rtxn_ = nullptr;
  MDB_txn* wtxn_ = nullptr;
};

Status Rebuilder::run(std::string* why) {
  const FileDef& d = def_;
  const uint32_t hl = layout::header_length(d.key_count), rl = d.record_length;
  platform::Ownership own;
  uint64_t size = 0;
  if (!platform::ownership(path_.c_str(), &own) ||
      platform::probe(path_.c_str(), &size) != platform::PathKind::kFile) {
    r_->stop = RebuildStop::kFailed;
    *why = platform::last_error_text();
    return Status::class9(kErrIo);
  }

  // The old file, read in one transaction. The sharing locks of this
  // process's own open keep every writer out, so it needs no lock file.
  int rc = mdb_env_create(&src_);
  if (rc == 0) rc = mdb_env_set_maxdbs(src_, layout::kMaxDatabases);
  if (rc == 0)
    rc = mdb_env_open(src_, path_.c_str(),
                      MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0);
  if (rc == 0) rc = mdb_txn_begin(src_, nullptr, MDB_RDONLY, &rtxn_);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  MDB_dbi src_meta, src_keys[kMaxKeys];
  rc = mdb_dbi_open(rtxn_, layout::kMetaDb, 0, &src_meta);
  for (int k = 0; rc == 0 && k < d.key_count; ++k)
    rc = mdb_dbi_open(rtxn_, layout::kKeyDbNames[k], 0, &src_keys[k]);
  if (rc != 0) return fail_mdb("reading the file", rc, why);

  // The new file: no lock file (nobody else knows it yet), synced once at
  // the end. The map reserves address space only; the file grows as it is
  // written.
  uint64_t map =
      sizeof(void*) == 8 ? (uint64_t{64} << 30) : (uint64_t{1} << 30);
  if (map < 4 * size) map = 4 * size;
  rc = mdb_env_create(&dst_);
  if (rc == 0) rc = mdb_env_set_maxdbs(dst_, layout::kMaxDatabases);
  if (rc == 0) rc = mdb_env_set_mapsize(dst_, static_cast<size_t>(map));
  // LMDB opens by path: one that leads to the file just made, whatever its
  // name leads to by now; and it is checked to be that file.
  if (rc == 0)
    rc = mdb_env_open(dst_, platform::reopen_path(made_, temp_).c_str(),
                      MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, own.mode & 0777);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  mdb_filehandle_t fd;
  uint64_t dev[2] = {}, ino[2] = {};
  if (mdb_env_get_fd(dst_, &fd) != 0 ||
      !platform::file_identity(fd, &dev[0], &ino[0]) ||
      !platform::file_identity(made_, &dev[1], &ino[1]) || dev[0] != dev[1] ||
      ino[0] != ino[1]) {
    r_->stop = RebuildStop::kFailed;
    *why = temp_ + ": its name was taken meanwhile";
    return Status::class9(kErrIo);
  }
  platform::give_ownership(made_, own);

  rc = mdb_txn_begin(dst_, nullptr, 0, &wtxn_);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  MDB_dbi dst_meta, dst_keys[kMaxKeys];
  rc = mdb_dbi_open(wtxn_, layout::kMetaDb, MDB_CREATE, &dst_meta);
  for (int k = 0; rc == 0 && k < kMaxKeys; ++k)
    rc = mdb_dbi_open(wtxn_, layout::kKeyDbNames[k], MDB_CREATE, &dst_keys[k]);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);

  // The meta database as it is (definition, counters).
  MDB_cursor* c = nullptr;
  MDB_val k, v;
  rc = mdb_cursor_open(rtxn_, src_meta, &c);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    int w = mdb_put(wtxn_, dst_meta, &k, &v, 0);
    if (w != 0) {
      mdb_cursor_close(c);
      return fail_mdb(temp_.c_str(), w, why);
    }
  }
  mdb_cursor_close(c);
  uint64_t seq = layout::kFirstSequence;
  MDB_val sk = val(layout::kMetaSeqKey, layout::kMetaSeqKeyLength);
  if (mdb_get(rtxn_, src_meta, &sk, &v) == 0 && v.mv_size == 8)
    seq = layout::load_u64(v.mv_data);

  // The records in prime-key order, each with its alternate key entries.
  // A place that two records share (a damaged file) gets a fresh one.
  rc = mdb_cursor_open(rtxn_, src_keys[0], &c);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  std::vector<uint8_t> value(hl + rl);
  uint8_t store[layout::kMaxStoreKey];
  uint64_t highest = 0;  // the highest identity or place in use
  const uint64_t kPerTxn = 100000;
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const char* body = static_cast<const char*>(v.mv_data) + hl;
    if (v.mv_size != hl + rl) {
      mdb_cursor_close(c);
      return record_fault(RebuildStop::kWrongLength, k);
    }
    if (k.mv_size != d.keys[0].length ||
        std::memcmp(k.mv_data, body + d.keys[0].offset, k.mv_size) != 0) {
      mdb_cursor_close(c);
      return record_fault(RebuildStop::kWrongPrimeKey, k);
    }
    std::memcpy(value.data(), v.mv_data, hl + rl);
    const uint64_t identity = layout::identity_of(value.data());
    if (identity > highest) highest = identity;
    for (int n = 1; n < d.key_count; ++n) {
      const KeyDef& kd = d.keys[n];
      uint64_t place = layout::place_of(value.data(), n);
      for (;;) {
        size_t len = layout::store_key(d, n, body, place, store);
        MDB_val ak = val(store, len);
        // A put refused with MDB_KEYEXIST points its data at the entry
        // already there: the record's own prime key is passed as a copy.
        MDB_val pk = k;
        int w = mdb_put(wtxn_, dst_keys[n], &ak, &pk, MDB_NOOVERWRITE);
        if (w == 0) break;
        if (w != MDB_KEYEXIST) {
          mdb_cursor_close(c);
          return fail_mdb(temp_.c_str(), w, why);
        }
        if (!kd.duplicates) {
          mdb_cursor_close(c);
          r_->key = n;
          r_->value.assign(body + kd.offset, kd.length);
          return record_fault(RebuildStop::kDuplicateValue, k);
        }
        place = (seq > highest ? seq : highest + 1);
        seq = place + 1;
        layout::set_place(value.data(), n, place);
        ++r_->renumbered;
      }
      if (place > highest) highest = place;
    }
    MDB_val rv = val(value.data(), value.size());
    int w = mdb_put(wtxn_, dst_keys[0], &k, &rv, MDB_APPEND);
    if (w != 0) {
      mdb_cursor_close(c);
      return fail_mdb(temp_.c_str(), w, why);
    }
    if (++r_->records % kPerTxn == 0) {
      // Commit as it goes, to keep the dirty pages bounded.
      w = mdb_txn_commit(wtxn_);
      wtxn_ = nullptr;
      if (w == 0) w = mdb_txn_begin(dst_, nullptr, 0, &wtxn_);
      if (w != 0) {
        mdb_cursor_close(c);
        return fail_mdb(temp_.c_str(), w, why);
      }
    }
  }
  mdb_cursor_close(c);
  if (rc != MDB_NOTFOUND) return fail_mdb("reading the file", rc, why);

  // The next identity or place is beyond every one in use.
  if (seq <= highest) seq = highest + 1;
  MDB_val sv = val(&seq, 8);
  rc = mdb_put(wtxn_, dst_meta, &sk, &sv, 0);
  if (rc == 0) rc = mdb_txn_commit(wtxn_);
  wtxn_ = nullptr;
  if (rc == 0) rc = mdb_env_sync(dst_, 1);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);

  // Every key holds one entry per record.
  MDB_txn* check = nullptr;
  rc = mdb_txn_begin(dst_, nullptr, MDB_RDONLY, &check);
  for (int n = 0; rc == 0 && n < d.key_count; ++n) {
    MDB_stat s;
    rc = mdb_stat(check, dst_keys[n], &s);
    if (rc == 0 && s.ms_entries != r_->records) {
      mdb_txn_abort(check);
      r_->stop = RebuildStop::kFailed;
      *why = "the new file's key " + std::to_string(n) +
             " does not hold one entry per record; nothing replaced";
      return Status::class9(kErrDamaged);
    }
  }
  if (check) mdb_txn_abort(check);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  close_all();
  return kOk;
}

// The storage's lock file FILE-lock held against every other process: each
// process that has the file's storage open holds a read lock on its first
// byte, for as long as it keeps the storage, and while this process holds
// a write lock there nobody can open the storage. The lock is the
// process's, as LMDB's own: this process's read lock is simply upgraded.
class StorageHold {
 public:
  explicit StorageHold(const std::string& lock_path) {
    platform::Err err;
    h_ = platform::open_companion(lock_path.c_str(), false, &err);
  }
  // Never closed: closing any handle of the lock file would drop every
  // lock this process holds on it, LMDB's own included.

  // True once held; otherwise *holder names a process that has the
  // storage (0 if unknown).
  bool take(uint32_t* holder) {
    *holder = 0;
    if (h_ == platform::kInvalidHandle) return false;
    held_ = platform::try_process_lock(h_, 0, 1, platform::LockKind::kExclusive,
                                       holder);
    return held_;
  }
  // Empties the lock file, while the lock is held: whoever opens the
  // storage next finds no old state in it. LMDB starts an empty lock file
  // afresh when it is the only user, and refuses to use it otherwise.
  bool empty() { return held_ && platform::truncate_file(h_, 0); }
  // Back to the read lock that this process's open storage holds.
  void give_back() {
    if (!held_) return;
    platform::try_process_lock(h_, 0, 1, platform::LockKind::kShared, nullptr);
    held_ = false;
  }

 private:
  platform::Handle h_ = platform::kInvalidHandle;
  bool held_ = false;
};

// After the rename, LMDB's lock file still describes the old file (its
// transaction counter above all, which would make the next writer build on
// the wrong state). Opening the new file while no other process has it
// makes LMDB start the lock file afresh from the new file.
bool restart_lock_file(const std::string& path, std::string* why) {
  MDB_env* e = nullptr;
  int rc = mdb_env_create(&e);
  if (rc == 0) rc = mdb_env_set_maxdbs(e, layout::kMaxDatabases);
  if (rc == 0) rc = mdb_env_open(e, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR, 0);
  if (e) mdb_env_close(e);
  if (rc != 0) *why = mdb_strerror(rc);
  return rc == 0;
}

}  // namespace

Status lmdb_rebuild(Storage* on, const char* path_text, RebuildReport* report,
                    std::string* why) {
  const std::string path = path_text;
  FileDef def;
  Status s = rebuild_definition(on, path.c_str(), &def, report, why);
  if (!s.ok()) return s;

  // Hold the file: an open that has it alone admits no other open
  // anywhere.
  Sharing alone;
  alone.exclusive = true;
  StoredFacts facts;
  std::unique_ptr<StorageFile> f;
  s = on->open(path.c_str(), def, OpenMode::kInputOutput, alone, &facts, &f);
  if (!s.ok()) {
    report->stop = RebuildStop::kOpen;
    return s;
  }
  StorageHold hold(companion_path(path, kLockCompanion));
  if (!hold.take(&report->holder)) {
    f->close();
    report->stop = RebuildStop::kStorageKept;
    return kFileShared;
  }

  platform::probe(path.c_str(), &report->bytes_before);
  // The new file beside the old, made where nothing has its name
  // (PATH.rebuild-PID, or a fresh name of that form), never through
  // anything planted there.
  std::string dir_path, base, made;
  split_path(path, &dir_path, &base);
  platform::Directory dir;
  platform::Err err = platform::Err::kNone;
  platform::Handle made_h = platform::kInvalidHandle;
  if (platform::open_directory(dir_path.c_str(), &dir, &err))
    made_h = create_fresh_in(
        dir, base + ".rebuild-" + std::to_string(platform::process_id()), 0600,
        &made, &err);
  if (made_h == platform::kInvalidHandle) {
    *why = "no new file can be made beside it";
    platform::close_directory(&dir);
    hold.give_back();
    f->close();
    report->stop = RebuildStop::kFailed;
    return status_from_platform(err);
  }
  const std::string temp = dir.path + made;
  {
    Rebuilder r(path, def, temp, made_h, report);
    s = r.run(why);
  }
  platform::close_file(made_h);
  if (!s.ok()) {
    platform::remove_in(dir, made.c_str());
    platform::close_directory(&dir);
    hold.give_back();
    f->close();
    return s;
  }
  if (!platform::replace_in(dir, made.c_str(), dir, base.c_str(), &err)) {
    *why = std::string("cannot put the new file in place: ") +
           platform::last_error_text();
    platform::remove_in(dir, made.c_str());
    platform::close_directory(&dir);
    hold.give_back();
    f->close();
    report->stop = RebuildStop::kFailed;
    return status_from_platform(err);
  }
  platform::close_directory(&dir);
  // The old file's storage stays mapped in this process but is not used
  // again once this open is closed.
  f->close();
  report->lock_file_emptied = hold.empty();
  report->lock_file_restarted = restart_lock_file(path, &report->lock_file_why);
  platform::probe(path.c_str(), &report->bytes_after);
  return kOk;
}

}  // namespace kalvoio::engine
