// One open of one file on the server (PgFile): its start, its sharing and
// the resume after a lost session, its changes, its whole-file work, the
// record-sequential files, and its close. Its reads are in pg_window.cc,
// its record locks in pg_locks.cc, its statements in pg_statements.cc.
//
// In this file, in order:
//   open       resume() after a lost session (session_ended(),
//              forget_session_state()), make_tables(), take_sharing() and
//              queue_sharing_release() (the process's counts of its
//              opens' sharing), start()
//   changes    run_write() (a write's statements), change(), write_batch()
//   whole file hold_snapshot(), the bulk moves, count(), check()
//   sequential the record-sequential files' reads and writes, the commit
//              proof of a replacement (queue_guard()), close()
#include "engine/pg/pg_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kalvoio::engine::pg {

// ------------------------------------------------------------ open

// After a lost session, the open's next call connects again, takes the
// open's sharing again (9/065 while another open has the file in a way
// that excludes this one: tried again at the call after), finds the file
// as it was opened, and goes on from its position (the engine's and the
// cursors' keys). The record locks of the lost session are gone. An open
// on the process's session that finds it lost ends it for every open on
// it (PgStorage::end_session); each takes its own sharing again at its
// next call.
Status PgFile::resume() {
  lost_ = true;
  if (on_session_) {
    if (sharing_taken_) st_->end_session();  // session_ended() for each
  } else if (own_) {
    // An open that a child of fork() inherited is its parent's: the child
    // never takes it up on a session of its own.
    if (own_->parents()) resumable_ = false;
    forget_session_state();
  }
  if (closed_ || !resumable_) return kLost;
  if (on_session_) {
    Conn* c = st_->session();
    if (!c) return kLost;
    conn_ = sess_ = c;
  } else if (!st_->connect(*own_)) {
    return kLost;
  }
  Status s = take_sharing(sharing_);
  if (s.ok()) {
    // The same file, with the same definition (an output open of another
    // program may have made it anew meanwhile).
    CatalogRow row;
    s = look_up(*conn_, path_.c_str(), &row);
    if (s.ok() && (!row.found || !row.has_table || row.number != number_ ||
                   row.indexed != indexed_ ||
                   (indexed_ && (row.record_length != def_.record_length ||
                                 !same_keys(def_, row.def))))) {
      resumable_ = false;
      s = kLost;
    }
  }
  if (!s.ok()) {
    // With whatever part of the sharing it took.
    if (queue_sharing_release()) {
      Result r;
      sess_->answers(&r, 1);
    }
    if (own_) own_->close();
    return s == kFileShared ? s : kLost;
  }
  lost_ = false;
  return kOk;
}

void PgFile::session_ended(bool parents) {
  if (!on_session_) return;
  if (parents) resumable_ = false;
  lost_ = true;
  sharing_taken_ = false;
  forget_session_state();
}

void PgFile::forget_session_state() {
  for (uint64_t h : held_)
    if (!lock_was_lost(h)) lost_locks_.push_back(h);
  held_.clear();
  announced_ = false;
  drop_window();
  last_.reset();
  probe_valid_ = false;
  version_valid_ = false;
  locked_newest_ = false;
}

Status PgFile::make_tables() {
  // Emptied and made with the new definition in one transaction, by the
  // owner's function (the application role owns no table).
  const int kc = def_.key_count;
  std::string keys = "{";
  for (int k = 0; k < kc; ++k) {
    if (k) keys += ",";
    keys += num(def_.keys[k].offset) + "," + num(def_.keys[k].length) + "," +
            (def_.keys[k].duplicates ? "1" : "0");
  }
  keys += "}";
  std::string rl = num(def_.record_length), nb = num(number_);
  const char* v[4] = {nb.c_str(), indexed_ ? "t" : "f", rl.c_str(),
                      keys.c_str()};
  conn_->send_sql("BEGIN");
  conn_->send_sql(
      "SELECT kalvoio.make_file($1::integer, $2::boolean, $3::integer, "
      "$4::integer[])",
      4, v);
  int sent = 2;
  // A copy's file is made marked incomplete, in the same transaction.
  if (sharing_.copy) {
    const char* m[1] = {nb.c_str()};
    conn_->send_sql("SELECT kalvoio.mark_file($1::integer, true)", 1, m);
    ++sent;
  }
  if (indexed_) conn_->send_sql("COMMIT"), ++sent;
  return answers(sent);
}

// Takes the open's sharing on its session: "00", 9/065 (another open
// has the file in a way that excludes this one), or the failure. The
// server's lock of each kind is taken once for all the process's opens
// on its session (the first of the kind takes it, the last lets it go:
// queue_sharing_release); between the process's own opens the same rules
// are kept here.
Status PgFile::take_sharing(const Sharing& sharing) {
  PgStorage::Shares alone;
  PgStorage::Shares& sc = on_session_ ? st_->shares(number_) : alone;
  if (sc.exclusive > 0 || (sharing.exclusive && sc.present > 0) ||
      (sharing.writes && sc.no_writers > 0) ||
      (sharing.refuses_writers && sc.writes > 0))
    return kFileShared;
  const bool presence = sc.present == 0;
  const bool writes = sharing.writes && sc.writes == 0;
  const bool no_writers = sharing.refuses_writers && sc.no_writers == 0;
  // Under the process's request lock of the file, the open waits,
  // within the lock-wait limit, for an open that another session has
  // (that of a holder whose request lock went with its session, ending
  // its call), as a request waits for the one under way: the presence
  // key is taken by a wait, not a try.
  const bool wait = presence && st_->request_guard(number_, nullptr);
  std::string limit = lock_wait_limit(st_->options().lock_wait_ms);
  const char* tv[1] = {limit.c_str()};
  const char* zero[1] = {"0"};
  if (wait) {
    sess_->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, tv);
    if (!sess_->sync()) return lost();
  }
  // One row: whether each key asked for was had (NULL: not asked for);
  // the file's number is a catalog number.
  // Writers and opens that allow none each take their own key, then look
  // for the other side's: of two racing opens at least one sees the
  // other.
  std::string sql = "SELECT ";
  if (!presence)
    sql += "NULL::boolean";
  else if (wait)
    sql += "true";
  else if (sharing.exclusive)
    sql += "pg_try_advisory_lock(" + number_text_ + ", 1)";
  else
    sql += "pg_try_advisory_lock_shared(" + number_text_ + ", 1)";
  sql += writes ? ", pg_try_advisory_lock_shared(" + number_text_ + ", 2)"
                : ", NULL::boolean";
  sql += no_writers ? ", pg_try_advisory_lock_shared(" + number_text_ + ", 3)"
                    : ", NULL::boolean";
  if (wait)
    sql += sharing.exclusive
               ? " FROM pg_advisory_lock(" + number_text_ + ", 1)"
               : " FROM pg_advisory_lock_shared(" + number_text_ + ", 1)";
  sess_->send_sql(sql.c_str());
  if (!sharing.exclusive) {
    std::string look =
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_locks l "
        "WHERE l.locktype = 'advisory' AND l.database = "
        "(SELECT oid FROM pg_catalog.pg_database WHERE "
        "datname = current_database()) AND l.classid = "
        "" +
        number_text_ +
        "::oid AND l.objsubid = 2 AND l.granted "
        "AND l.pid <> pg_backend_pid() AND l.objid IN (";
    look += sharing.writes ? "3" : "0";
    look += sharing.refuses_writers ? ", 2)" : ")";
    look += ")";
    sess_->send_sql(look.c_str());
  }
  if (wait) {
    if (!sess_->sync()) return lost();
    sess_->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, zero);
  }
  // The answers, a segment at a time: the limit set (when waiting), the
  // sharing taken and looked at, the limit set back.
  Result t, got[2], z;
  if (!sess_->sync() || (wait && !sess_->read(&t, 1)) ||
      !sess_->read(got, sharing.exclusive ? 1 : 2) ||
      (wait && !sess_->read(&z, 1)))
    return lost();
  const Result& a = got[0];
  const Result& b = got[1];
  // The wait ran out (lock_timeout): the open is refused.
  const char* state =
      tuples(a) ? nullptr : PQresultErrorField(a, PG_DIAG_SQLSTATE);
  if (wait && state && std::strcmp(state, "55P03") == 0) return kFileShared;
  if (!tuples(a)) return fail(a);
  bool had[3];
  for (int i = 0; i < 3; ++i)
    had[i] = !PQgetisnull(a, 0, i) && PQgetvalue(a, 0, i)[0] != 0;
  const bool refused =
      (presence && !had[0]) || (writes && !had[1]) || (no_writers && !had[2]) ||
      (!sharing.exclusive && tuples(b) && PQgetvalue(b, 0, 0)[0] != 0);
  if (refused || (!sharing.exclusive && !tuples(b))) {
    // What it had goes again: the session stays, with the other opens'.
    std::string undo = "SELECT true";
    if (had[0])
      undo += sharing.exclusive
                  ? ", pg_advisory_unlock(" + number_text_ + ", 1)"
                  : ", pg_advisory_unlock_shared(" + number_text_ + ", 1)";
    if (had[1]) undo += ", pg_advisory_unlock_shared(" + number_text_ + ", 2)";
    if (had[2]) undo += ", pg_advisory_unlock_shared(" + number_text_ + ", 3)";
    sess_->send_sql(undo.c_str());
    Result u;
    if (!sess_->answers(&u, 1)) return lost();
    return refused ? kFileShared : fail(b);
  }
  ++sc.present;
  sc.exclusive += sharing.exclusive ? 1 : 0;
  sc.writes += sharing.writes ? 1 : 0;
  sc.no_writers += sharing.refuses_writers ? 1 : 0;
  sharing_taken_ = true;
  gen_ = st_->generation();
  return kOk;
}

bool PgFile::queue_sharing_release() {
  if (!sharing_taken_) return false;
  sharing_taken_ = false;
  if (on_session_ && gen_ != st_->generation()) return false;
  PgStorage::Shares alone;
  PgStorage::Shares& sc = on_session_ ? st_->shares(number_) : alone;
  --sc.present;
  sc.exclusive -= sharing_.exclusive ? 1 : 0;
  sc.writes -= sharing_.writes ? 1 : 0;
  sc.no_writers -= sharing_.refuses_writers ? 1 : 0;
  std::string sql = "SELECT true";
  if (sc.present <= 0)
    sql += sharing_.exclusive
               ? ", pg_advisory_unlock(" + number_text_ + ", 1)"
               : ", pg_advisory_unlock_shared(" + number_text_ + ", 1)";
  if (sharing_.writes && sc.writes <= 0)
    sql += ", pg_advisory_unlock_shared(" + number_text_ + ", 2)";
  if (sharing_.refuses_writers && sc.no_writers <= 0)
    sql += ", pg_advisory_unlock_shared(" + number_text_ + ", 3)";
  sess_->send_sql(sql.c_str());
  return true;
}

Status PgFile::start(const char* path, const FileDef& def, OpenMode mode,
                     const Sharing& sharing, StoredFacts* facts) {
  if (mode == OpenMode::kOutput) {
    // Its own connection: it makes the file anew in a transaction of its
    // own, which a replacement of a record-sequential file and an import
    // keep open across calls.
    own_ = std::make_unique<Conn>();
    if (!st_->connect(*own_)) return kLost;
    conn_ = sess_ = own_.get();
  } else {
    on_session_ = true;
  }
  CatalogRow row;
  Status s = kLost;
  // The process's session may have been ended since its last call without
  // its end having reached this process yet: the open's first look-up
  // finds it out, and it is connected again once (an open used to start
  // on a connection of its own; it never failed for another's loss).
  for (int attempt = 0; attempt < 2 && s == kLost; ++attempt) {
    if (on_session_) {
      conn_ = sess_ = st_->session();
      if (!conn_) return kLost;
    }
    s = look_up(*conn_, path, &row);
    if (!on_session_) break;
  }
  if (!s.ok()) return s;
  const bool want_indexed = def.organisation == Organisation::kIndexed;
  bool exists = row.found && row.has_table;
  if (!exists && mode != OpenMode::kOutput) return kFileNotFound;
  if (exists && row.incomplete && !sharing.copy)
    return Status::class9(kErrIncomplete);
  if (exists && row.indexed && !want_indexed && mode != OpenMode::kInput)
    return kAttributeConflict;  // a view only reads
  if (exists && !row.indexed && want_indexed)
    return Status::class9(kErrNotEngineFile);
  if (!want_indexed && mode == OpenMode::kInputOutput &&
      !(exists && row.indexed))
    return kOpenModeRefused;
  if (exists && row.indexed && want_indexed && mode != OpenMode::kOutput &&
      !same_keys(def, row.def))
    return kAttributeConflict;

  if (!row.found) {
    s = enter_name(*conn_, path, &row);
    if (!s.ok()) return s;
  }
  number_ = row.number;
  number_text_ = num(static_cast<uint64_t>(number_));
  path_ = path;

  // Sharing, before anything changes.
  sharing_ = sharing;
  resumable_ = !sharing.exclusive && !sharing.refuses_writers;
  s = take_sharing(sharing);
  if (!s.ok()) return s;

  exclusive_ = sharing.exclusive;
  read_ahead_ =
      sharing.exclusive ||
      (sharing.refuses_writers && !sharing.writes && mode == OpenMode::kInput);
  indexed_ = want_indexed || (exists && row.indexed);
  view_ = exists && row.indexed && !want_indexed;
  manual_ = def.lock_mode == LockMode::kManual;
  mode_ = mode;
  if (mode == OpenMode::kOutput) {
    def_ = def;
    s = make_tables();
    if (!s.ok()) return s;
    if (!indexed_) {
      // The replace stays one transaction until the close.
      resumable_ = false;
      seq_pos_ = 0;
      seq_unsynced_ = 0;
      seq_failure_ = kOk;
    }
  } else if (indexed_) {
    def_ = row.def;
    def_.record_length = row.record_length;
  } else {
    def_ = def;
    seq_stored_length_ = row.record_length;
  }
  if (!indexed_ && mode == OpenMode::kInput) {
    seq_buf_.assign(size_t{512} * (row.record_length + 1) + def.record_length,
                    0);
    seq_buf_start_ = seq_buf_end_ = 0;
    seq_pos_ = 0;
    seq_at_end_ = false;
  }
  // Its statements: those of every open of the file in this form.
  std::string form = number_text_ + (indexed_ ? (view_ ? "v" : "i") : "s") +
                     (manual_ ? "m" : "n") + num(def_.record_length);
  for (int k = 0; k < def_.key_count; ++k)
    form += "," + num(def_.keys[k].offset) + "." + num(def_.keys[k].length) +
            (def_.keys[k].duplicates ? "d" : "u");
  family_ = st_->family(form);
  facts->indexed = indexed_;
  if (indexed_) {
    facts->stored = def_;
    facts->stored.organisation = Organisation::kIndexed;
  }
  closed_ = false;
  st_->link(this);
  return kOk;
}

// ------------------------------------------------------------ changes

bool PgFile::has_duplicates() const {
  for (int k = 1; k < def_.key_count; ++k)
    if (def_.keys[k].duplicates) return true;
  return false;
}

void PgFile::lock_values(const char* record, const bool* give) {
  prepare(kSlotValueLocks);
  static const char kTrue = 1, kFalse = 0;
  const char* v[2 * kMaxKeys];
  int len[2 * kMaxKeys], fmt[2 * kMaxKeys];
  char hash[kMaxKeys][4];
  int n = 0;
  for (int k = 1; k < def_.key_count; ++k) {
    const KeyDef& kd = def_.keys[k];
    if (!kd.duplicates) continue;
    put_be32(hash[k], value_hash(record + kd.offset, kd.length));
    v[n] = !give || give[k] ? &kTrue : &kFalse;
    len[n] = 1;
    fmt[n++] = 1;
    v[n] = hash[k];
    len[n] = 4;
    fmt[n++] = 1;
  }
  exec(kSlotValueLocks, n, v, len, fmt);
}

// A write or rewrite that gives a key with duplicates a value waits, in
// the same round trip and transaction, for every other open's change that
// gives it the same value, and only then looks for an earlier record with
// the value and draws its places. So of two writers of one value the
// second always answers "02", and places follow the order in which the
// changes were committed (a reader that passed a duplicate finds no new
// one before it). An open that no other open shares has nobody to wait for.
Status PgFile::run_write(const char* record, bool in_batch, Status* one) {
  const bool lock = !in_batch && !exclusive_ && has_duplicates();
  if (lock) lock_values(record, nullptr);
  prepare(kSlotWrite);
  const int kc = def_.key_count;
  const char* v[kMaxKeys + 1];
  int len[kMaxKeys + 1], fmt[kMaxKeys + 1];
  for (int k = 0; k < kc; ++k) {
    v[k] = record + def_.keys[k].offset;
    len[k] = def_.keys[k].length;
    fmt[k] = 1;
  }
  v[kc] = record;
  len[kc] = static_cast<int>(def_.record_length);
  fmt[kc] = 1;
  exec(kSlotWrite, kc + 1, v, len, fmt);
  if (in_batch) return kOk;
  Result got[2];
  if (!conn_->answers(got, lock ? 2 : 1)) return lost();
  const Result& locks = got[0];
  const Result& r = got[lock ? 1 : 0];
  if (lock && !tuples(locks)) return fail(locks);
  if (!tuples(r)) return fail(r);
  if (PQgetisnull(r, 0, 0)) {
    *one = kDuplicateKey;
  } else {
    *one = PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt : kOk;
  }
  return kOk;
}

Status PgFile::change(Change what, const char* record,
                      const ChangeLockTest& lock_test, uint64_t* locked,
                      bool* must_wait) {
  test_pause("change");
  if (Status r = ready(); !r.ok()) return r;
  if (!indexed_ || view_)
    return what == Change::kWrite ? kWriteNotAllowed : kUpdateNotAllowed;
  const int kc = def_.key_count;
  const KeyDef& pk = def_.keys[0];
  // The record as the window has it, when this open just read it: its
  // storage keys and identity guard the change, which is made only on the
  // record still as it was (else it is read again below).
  Result seen;
  int seen_row = -1;
  if (what == Change::kRewrite && win_) {
    const int keys_at = win_col_ + (manual_ ? 6 : 4);
    for (int i = 0; i < win_count_ && seen_row < 0; ++i) {
      int r = win_row_[i];
      if (PQgetlength(win_, r, keys_at) == pk.length &&
          std::memcmp(PQgetvalue(win_, r, keys_at), record + pk.offset,
                      pk.length) == 0)
        seen_row = r;
    }
    if (seen_row >= 0) {
      seen.r = win_.r;
      win_.r = nullptr;
    }
  }
  const int seen_keys = win_col_ + (manual_ ? 6 : 4);
  const int seen_col = win_col_;
  drop_window();
  if (what == Change::kWrite) {
    Status one = kOk;
    Status s = run_write(record, false, &one);
    return s.ok() ? one : s;
  }
  prepare(kSlotOld);
  for (;;) {
    uint64_t identity = 0;
    const char* old_rec = nullptr;
    size_t old_len = 0;
    const char* old_key[kMaxKeys] = {};
    int old_key_len[kMaxKeys] = {};
    bool probe_known = false;
    Result old;
    if (seen_row >= 0) {
      identity = get_be64(PQgetvalue(seen, seen_row, seen_col + 1));
      old_rec = PQgetvalue(seen, seen_row, seen_col + 2);
      old_len = static_cast<size_t>(PQgetlength(seen, seen_row, seen_col + 2));
      for (int k = 1; k < kc; ++k) {
        old_key[k] = PQgetvalue(seen, seen_row, seen_keys + k);
        old_key_len[k] = PQgetlength(seen, seen_row, seen_keys + k);
      }
      seen_row = -1;  // once: a second attempt reads the record
    } else {
      // The record as it is now, and whether another open holds its lock.
      const char* v0[1] = {record + pk.offset};
      const int l0[1] = {pk.length}, f0[1] = {1};
      exec(kSlotOld, 1, v0, l0, f0);
      if (!conn_->answers(&old, 1)) return lost();
      if (!tuples(old)) return fail(old);
      if (PQntuples(old) == 0) return kNotFound;
      identity = get_be64(PQgetvalue(old, 0, 0));
      old_rec = PQgetvalue(old, 0, 1);
      old_len = static_cast<size_t>(PQgetlength(old, 0, 1));
      for (int k = 1; k < kc; ++k) {
        old_key[k] = PQgetvalue(old, 0, 1 + k);
        old_key_len[k] = PQgetlength(old, 0, 1 + k);
      }
      probe_known = manual_ && !PQgetisnull(old, 0, 1 + kc);
    }
    if (lock_test.test) {
      probe_valid_ = probe_known;
      probe_for_change_ = true;
      probe_identity_ = identity;
      probe_locked_ = false;
      LockCheck lc = lock_test.test(lock_test.ctx, identity);
      probe_valid_ = false;
      if (lost_) return kLost;  // the test's answer was the loss's
      if (lc == LockCheck::kNoHint) return Status::class9(kErrResource);
      if (lc != LockCheck::kFree) {
        *locked = identity;
        *must_wait = lc == LockCheck::kRetry;
        return kRecordLocked;
      }
    }
    // A record whose lock went with a lost session: another program may
    // have locked and changed it since. The change is refused with the
    // loss (as check_locks() reports it) until the open locks the record
    // again or lets go of its locks.
    if (lock_was_lost(identity)) return kLost;
    char idb[8];
    put_be64(idb, identity);
    if (what == Change::kDelete) {
      prepare(kSlotDelete);
      const char* v[2] = {record + pk.offset, idb};
      const int l[2] = {pk.length, 8}, f[2] = {1, 1};
      exec(kSlotDelete, 2, v, l, f);
      Result r;
      if (!conn_->answers(&r, 1)) return lost();
      if (PQresultStatus(r) != PGRES_COMMAND_OK) return fail(r);
      if (std::atoi(PQcmdTuples(r)) == 1) return kOk;
      continue;  // changed meanwhile: look again
    }
    prepare(kSlotRewrite);
    const char* v[4 + 3 * kMaxKeys];
    int l[4 + 3 * kMaxKeys], f[4 + 3 * kMaxKeys];
    static const char kTrue = 1, kFalse = 0;
    bool any = false;
    v[0] = record + pk.offset;
    l[0] = pk.length;
    v[2] = record;
    l[2] = static_cast<int>(def_.record_length);
    v[3] = idb;
    l[3] = 8;
    bool give[kMaxKeys] = {};
    bool lock = false;
    for (int k = 1; k < kc; ++k) {
      const KeyDef& kd = def_.keys[k];
      bool changed =
          old_len < size_t{kd.offset} + kd.length ||
          std::memcmp(old_rec + kd.offset, record + kd.offset, kd.length) != 0;
      any |= changed;
      give[k] = changed && kd.duplicates;
      lock |= give[k] && !exclusive_;
      int b = 4 + 3 * (k - 1);
      v[b] = changed ? &kTrue : &kFalse;
      l[b] = 1;
      v[b + 1] = record + kd.offset;
      l[b + 1] = kd.length;
      v[b + 2] = old_key[k];
      l[b + 2] = old_key_len[k];
    }
    v[1] = any ? &kTrue : &kFalse;
    l[1] = 1;
    for (int i = 0; i < 4 + 3 * (kc - 1); ++i) f[i] = 1;
    // A changed value of a key with duplicates: as a write's (run_write).
    if (lock) lock_values(record, give);
    exec(kSlotRewrite, 4 + 3 * (kc - 1), v, l, f);
    Result got[2];
    if (!conn_->answers(got, lock ? 2 : 1)) return lost();
    const Result& locks = got[0];
    const Result& r = got[lock ? 1 : 0];
    if (lock && !tuples(locks)) return fail(locks);
    if (!tuples(r)) return fail(r);
    if (get_be64(PQgetvalue(r, 0, 0)) != 1) continue;
    return PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt : kOk;
  }
}

Status PgFile::write_batch(const char* records, size_t count, size_t* written,
                           Status* statuses) {
  if (written) *written = 0;
  if (Status r = ready(); !r.ok()) return r;
  if (!indexed_ || view_) return kWriteNotAllowed;
  drop_window();
  // One transaction; the statements go out in segments of a few hundred,
  // each segment one round trip. A batch in a shared file holds every key
  // with duplicates to itself until it commits (one lock per key rather
  // than per value: a batch gives many values, and holding them in the
  // order they come could deadlock with another batch).
  conn_->send_sql("BEGIN");
  const bool lock = !exclusive_ && has_duplicates();
  if (lock) {
    std::string sql = "SELECT true";
    for (int k = 1; k < def_.key_count; ++k)
      if (def_.keys[k].duplicates)
        sql += ", pg_advisory_xact_lock(" + num(value_lock_class(k)) + ", 0)";
    conn_->send_sql(sql.c_str());
  }
  {
    Result got[2];
    if (!conn_->answers(got, lock ? 2 : 1)) return lost();
    const Result& b = got[0];
    const Result& l = got[1];
    if (PQresultStatus(b) != PGRES_COMMAND_OK) return fail(b);
    if (lock && !tuples(l)) {
      Status failure = fail(l);
      conn_->send_sql("ROLLBACK");
      Result rb;
      conn_->answers(&rb, 1);
      return failure;
    }
  }
  size_t done = 0;
  Status failure = kOk;
  const size_t rl = def_.record_length;
  for (size_t i = 0; i < count && failure.ok();) {
    size_t end = i + 256 < count ? i + 256 : count;
    for (size_t j = i; j < end; ++j) {
      Status unused;
      run_write(records + j * rl, true, &unused);
    }
    if (!conn_->sync()) return lost();
    for (size_t j = i; j < end; ++j) {
      Result r(conn_->next());
      if (!r) return lost();
      if (!failure.ok()) continue;
      if (!tuples(r)) {
        failure = fail(r);
        continue;
      }
      Status one = PQgetisnull(r, 0, 0)     ? kDuplicateKey
                   : PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt
                                            : kOk;
      if (!(one == kDuplicateKey)) ++done;
      if (statuses) statuses[j] = one;
    }
    if (!conn_->end()) return lost();
    i = end;
  }
  conn_->send_sql(failure.ok() ? "COMMIT" : "ROLLBACK");
  Result c;
  if (!conn_->answers(&c, 1)) return lost();
  if (!failure.ok()) return failure;
  if (PQresultStatus(c) != PGRES_COMMAND_OK) return fail(c);
  if (written) *written = done;
  return kOk;
}

// ------------------------------------------------------------ whole file

// A transaction that reads only, on a connection of the open's own (its
// sharing stays on the process's session): its first statement (here,
// before the call returns) takes the snapshot that every later statement
// of the open sees. The close ends it with that connection.
Status PgFile::hold_snapshot() {
  if (Status r = ready(); !r.ok()) return r;
  if (mode_ != OpenMode::kInput) return kReadNotAllowed;
  if (!own_) {
    own_ = std::make_unique<Conn>();
    if (!st_->connect(*own_)) {
      own_.reset();
      return kLost;
    }
    drop_window();
    last_.reset();
    conn_ = own_.get();
  }
  conn_->send_sql("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  conn_->send_sql("SELECT 1");
  resumable_ = false;  // the snapshot goes with the session
  return answers(2);
}

Status PgFile::copy_outcome(pg::CopyOutcome o) {
  if (o.broken || !conn_->pipeline()) {
    PQclear(o.error);
    return lost();
  }
  if (o.error) {
    Result r(o.error);
    return fail(r);
  }
  return o.status;
}

Status PgFile::bulk_export(BulkExport each, void* ctx) {
  if (lost_) return kLost;
  if (!indexed_ || view_ || mode_ == OpenMode::kOutput || import_)
    return kReadNotAllowed;
  drop_window();
  PGconn* pg = conn_->plain();
  if (!pg) return lost();
  return copy_outcome(pg::copy_out(pg, table(), def_, each, ctx));
}

Status PgFile::bulk_import_begin(uint64_t) {
  if (lost_) return kLost;
  if (!indexed_ || view_ || !exclusive_ || import_) return kWriteNotAllowed;
  drop_window();
  PGconn* pg = conn_->plain();
  if (!pg) return lost();
  import_ = std::make_unique<pg::CopyIn>(pg, table(), num(number_), def_);
  pg::CopyOutcome o = import_->begin();
  if (o.ok()) return kOk;  // out of pipeline mode until the end
  import_.reset();
  return copy_outcome(o);
}

Status PgFile::bulk_import_add(const BulkRecord* records, size_t count) {
  if (lost_) return kLost;
  if (!import_) return kWriteNotAllowed;
  pg::CopyOutcome o = import_->add(records, count);
  if (o.ok()) return kOk;
  import_.reset();  // given up
  return copy_outcome(o);
}

Status PgFile::bulk_import_end(bool keep) {
  if (!import_) return kWriteNotAllowed;
  pg::CopyOutcome o = import_->end(keep && !lost_);
  import_.reset();
  if (lost_) {
    PQclear(o.error);
    return kLost;
  }
  return copy_outcome(o);
}

// The copy's last check done: the catalog's mark cleared (by the owner's
// function, which this open's hold of the file lets through).
Status PgFile::mark_complete() {
  if (lost_) return kLost;
  if (import_) return kWriteNotAllowed;
  const char* v[1] = {number_text_.c_str()};
  conn_->send_sql("SELECT kalvoio.mark_file($1::integer, false)", 1, v);
  return answers(1);
}

Status PgFile::count(uint64_t* records) {
  *records = 0;
  if (Status r = ready(); !r.ok()) return r;
  prepare(kSlotCount);
  exec(kSlotCount, 0, nullptr, nullptr, nullptr);
  Result r;
  if (!conn_->answers(&r, 1)) return lost();
  if (!tuples(r)) return fail(r);
  *records = get_be64(PQgetvalue(r, 0, 0));
  return kOk;
}

size_t PgFile::check(void (*report)(void* ctx, const char* line), void* ctx) {
  CheckFaults faults{report, ctx};
  if (!indexed_ || view_) return 0;
  if (!ready().ok()) {
    faults.add("storage cannot be read", 0);
    return faults.count;
  }
  prepare(kSlotCheck);
  const int kc = def_.key_count;
  std::vector<char> after;  // the last prime key seen
  for (;;) {
    const char* v[1] = {after.data()};
    const int l[1] = {static_cast<int>(after.size())}, f[1] = {1};
    static const char empty = 0;
    if (after.empty()) v[0] = &empty;
    exec(kSlotCheck, 1, v, l, f);
    Result r;
    const bool answered = conn_->answers(&r, 1);
    if (!answered || !tuples(r)) {
      if (!answered || is_loss(*conn_, r)) lost();
      faults.add("storage cannot be read", 0);
      return faults.count;
    }
    int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
      const char* k0 = PQgetvalue(r, i, 0);
      size_t k0l = static_cast<size_t>(PQgetlength(r, i, 0));
      const char* rec = PQgetvalue(r, i, 2);
      size_t rl = static_cast<size_t>(PQgetlength(r, i, 2));
      after.assign(k0, k0 + k0l);
      if (rl != def_.record_length) {
        faults.add("record of the wrong length", 0);
        continue;
      }
      if (k0l != def_.keys[0].length ||
          std::memcmp(k0, rec + def_.keys[0].offset, k0l) != 0)
        faults.add("record stored under a prime key it does not hold", 0);
      for (int k = 1; k < kc; ++k) {
        const KeyDef& kd = def_.keys[k];
        const char* a = PQgetvalue(r, i, 2 + k);
        size_t al = static_cast<size_t>(PQgetlength(r, i, 2 + k));
        size_t want = kd.length + (kd.duplicates ? 8u : 0u);
        if (al != want || std::memcmp(a, rec + kd.offset, kd.length) != 0)
          faults.add("record without its alternate key entry", k);
      }
    }
    if (rows < 500) break;
  }
  return faults.count;
}

// ------------------------------------------------------------ sequential

Status PgFile::fetch_seq() {
  prepare(kSlotSeqFetch);
  char pb[8];
  put_be64(pb, static_cast<uint64_t>(seq_pos_));
  const char* v[1] = {pb};
  const int l[1] = {8}, f[1] = {1};
  exec(kSlotSeqFetch, 1, v, l, f);
  Result r;
  if (!conn_->answers(&r, 1)) return lost();
  if (!tuples(r)) return fail(r);
  int rows = PQntuples(r);
  if (rows < 512) seq_at_end_ = true;
  // Keep what is left of the bytes, then append the new records.
  size_t left = seq_buf_end_ - seq_buf_start_;
  std::memmove(seq_buf_.data(), seq_buf_.data() + seq_buf_start_, left);
  seq_buf_start_ = 0;
  seq_buf_end_ = left;
  for (int i = 0; i < rows; ++i) {
    size_t n = static_cast<size_t>(PQgetlength(r, i, 1));
    if (seq_buf_end_ + n > seq_buf_.size()) seq_buf_.resize(seq_buf_end_ + n);
    std::memcpy(seq_buf_.data() + seq_buf_end_, PQgetvalue(r, i, 1), n);
    seq_buf_end_ += n;
    seq_pos_ = static_cast<int64_t>(get_be64(PQgetvalue(r, i, 0)));
  }
  return kOk;
}

Status PgFile::seq_read_next(char* record, uint32_t* length_read) {
  if (Status r = ready(); !r.ok()) return r;
  if (indexed_ || mode_ != OpenMode::kInput) return kReadNotAllowed;
  const size_t want = def_.record_length;
  // The file is a stream of bytes in file order, read a record length at a
  // time, as a plain file is.
  while (seq_buf_end_ - seq_buf_start_ < want && !seq_at_end_) {
    Status s = fetch_seq();
    if (!s.ok()) return s;
  }
  size_t have = seq_buf_end_ - seq_buf_start_;
  if (have == 0) return kAtEnd;
  size_t n = have < want ? have : want;
  std::memcpy(record, seq_buf_.data() + seq_buf_start_, n);
  seq_buf_start_ += n;
  if (length_read) *length_read = static_cast<uint32_t>(n);
  return n < want ? kLengthMismatch : kOk;
}

Status PgFile::finish_seq_segment(int extra, Result* extras) {
  if (!conn_->sync()) return lost();
  for (int i = 0; i < seq_unsynced_; ++i) {
    Result r(conn_->next());
    if (!r) return lost();
    if (seq_failure_.ok() && PQresultStatus(r) != PGRES_COMMAND_OK)
      seq_failure_ = fail(r);
  }
  seq_unsynced_ = 0;
  for (int i = 0; i < extra; ++i) {
    extras[i].reset(conn_->next());
    if (!extras[i]) return lost();
  }
  if (!conn_->end()) return lost();
  return seq_failure_;
}

// A replacement made under the process's request lock of the file commits
// only while that lock is provably held: in the replacement's own
// transaction, holding the fence (N, 6) until it ends, it finds the lock's
// session (by its process id and start) holding (N, 4) in pg_locks. A
// new holder passes the fence after it has the lock (lock_request), so
// either this commit is over before the new holder reads, or the lock had
// gone before the proof and nothing is committed. Queues the two
// statements when the process holds the lock; false when it does not.
bool PgFile::queue_guard() {
  const std::string* session = nullptr;
  if (!st_->request_guard(number_, &session)) return false;
  const char* v[3] = {number_text_.c_str(), session[0].c_str(),
                      session[1].c_str()};
  conn_->send_sql("SELECT pg_advisory_xact_lock($1::integer, 6)", 1, v);
  conn_->send_sql(
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_locks l JOIN "
      "pg_catalog.pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
      "'advisory' AND l.database = (SELECT oid FROM pg_catalog.pg_database "
      "WHERE datname = current_database()) AND l.classid = "
      "$1::integer::oid AND l.objid = 4 AND l.objsubid = 2 AND l.granted "
      "AND l.pid = $2::integer AND (extract(epoch FROM a.backend_start) * "
      "1000000)::bigint = $3::bigint)",
      3, v);
  return true;
}

Status PgFile::seq_write(const char* record) {
  if (lost_) return kLost;
  if (indexed_ || mode_ != OpenMode::kOutput) return kWriteNotAllowed;
  if (!seq_failure_.ok()) return seq_failure_;
  prepare(kSlotSeqInsert);
  char pb[8];
  put_be64(pb, static_cast<uint64_t>(++seq_pos_));
  const char* v[2] = {pb, record};
  const int l[2] = {8, static_cast<int>(def_.record_length)}, f[2] = {1, 1};
  exec(kSlotSeqInsert, 2, v, l, f);
  if (++seq_unsynced_ >= 256) return finish_seq_segment();
  return kOk;
}

Status PgFile::close() {
  if (closed_) return kOk;
  if (import_) bulk_import_end(false);
  Status s = kOk;
  if (!indexed_ && mode_ == OpenMode::kOutput) {
    // The replace: every write and the emptying commit together, or
    // nothing of them does.
    test_pause("commit");
    if (lost_) {
      s = kLost;
    } else {
      Result guard[2];
      const bool guarded = queue_guard();
      s = finish_seq_segment(guarded ? 2 : 0, guard);
      if (s.ok() && guarded) {
        if (!tuples(guard[0])) {
          s = fail(guard[0]);
        } else if (!tuples(guard[1])) {
          s = fail(guard[1]);
        } else if (PQgetvalue(guard[1], 0, 0)[0] == 0) {
          // The request lock went with its session: whatever this call
          // read may be another holder's by now.
          s = kLost;
        }
      }
      if (!lost_) {  // (a failed proof leaves the connection usable)
        conn_->send_sql(s.ok() ? "COMMIT" : "ROLLBACK");
        Result r;
        if (!conn_->answers(&r, 1)) {
          s = kLost;
        } else if (s.ok() && PQresultStatus(r) != PGRES_COMMAND_OK) {
          s = fail(r);
        }
      }
    }
  }
  last_.reset();
  if (own_) {
    if (!lost_ && own_->usable()) {
      // The locks go before the close returns: the server ends a session
      // a moment after its connection closes, and another open told of
      // this close must find them free at once.
      own_->send_sql("SELECT pg_advisory_unlock_all()");
      Result r;
      own_->answers(&r, 1);
    }
    own_->close();  // whatever it held goes with the session
  }
  if (on_session_ && sharing_taken_ && gen_ == st_->generation()) {
    if (!sess_->alive() || (lost_ && conn_ == sess_)) {
      st_->end_session();  // lost in this open's call: lost for all
    } else {
      // The open's record locks, its place in the lock hint and its
      // sharing go before the close returns, as above; the other opens of
      // the process keep theirs.
      int sent = 0;
      if (!held_.empty() && conn_ == sess_) {
        const std::string list = held_keys();
        const char* v[1] = {list.c_str()};
        sess_->send_sql(
            "SELECT pg_advisory_unlock(k) FROM unnest($1::bigint[]) k", 1, v);
        ++sent;
      }
      if (announced_ && conn_ == sess_) {
        sess_->send_sql(
            ("SELECT pg_advisory_unlock_shared(" + number_text_ + ", 5)")
                .c_str());
        ++sent;
      }
      if (queue_sharing_release()) ++sent;
      Result r[3];
      if (sent > 0) sess_->answers(r, sent);
    }
  }
  held_.clear();
  closed_ = true;
  st_->unlink(this);
  return s;
}

}  // namespace kalvoio::engine::pg
