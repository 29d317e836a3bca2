// Record locks of one open: session-level advisory locks with the keys
// pg_storage.cc lists, the file's lock hint (N, 5), and what the engine
// asks of other holders (read from pg_locks, which takes nothing).
#include <cstdio>
#include <string>

#include "engine/pg/pg_file.h"

namespace kalvoio::engine::pg {

LockCheck PgFile::try_lock(uint64_t identity) {
  if (lost_) return LockCheck::kLocked;
  if (holds(identity)) return LockCheck::kFree;
  // Another open of this process: the server would grant the lock again
  // to the session they share.
  if (st_->lock_holder(number_, identity, this)) return LockCheck::kLocked;
  prepare(kSlotTryLock);
  const bool announcing = !announced_;
  if (announcing) {
    prepare(kSlotAnnounce);
    exec(kSlotAnnounce, 0, nullptr, nullptr, nullptr);
  }
  char kb[8], ib[8];
  put_be64(kb, lock_key(identity));
  put_be64(ib, identity);
  const bool look = version_valid_ && probe_identity_ == identity;
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  exec(kSlotTryLock, 1, v, l, f);
  if (look) {
    prepare(kSlotVersion);
    const char* vv[3] = {version_ctid_, version_xmin_, ib};
    const int vl[3] = {0, 0, 8}, vf[3] = {0, 0, 1};
    exec(kSlotVersion, 3, vv, vl, vf);
  }
  locked_newest_ = false;
  Result got[3];
  if (!conn_->answers(got, (announcing ? 1 : 0) + 1 + (look ? 1 : 0))) {
    lost();
    return LockCheck::kLocked;
  }
  if (announcing) announced_ = tuples(got[0]);
  const Result& r = got[announcing ? 1 : 0];
  const Result& newest = got[announcing ? 2 : 1];
  if (!tuples(r) || PQgetvalue(r, 0, 0)[0] == 0) {
    if (!tuples(r)) fail(r);
    if (held_.empty()) withdraw();
    return LockCheck::kLocked;
  }
  held_.push_back(identity);
  forget_lost_lock(identity);
  locked_newest_ = look && tuples(newest) && PQgetvalue(newest, 0, 0)[0] != 0;
  return LockCheck::kFree;
}

// In the file's lock hint from before this open's first record lock
// until after its last (probe_sql()).
Status PgFile::announce() {
  if (announced_) return kOk;
  prepare(kSlotAnnounce);
  exec(kSlotAnnounce, 0, nullptr, nullptr, nullptr);
  Result r;
  if (!conn_->answers(&r, 1)) return lost();
  if (!tuples(r)) return fail(r);
  announced_ = true;
  return kOk;
}

void PgFile::withdraw() {
  if (!announced_ || lost_) return;
  prepare(kSlotWithdraw);
  exec(kSlotWithdraw, 0, nullptr, nullptr, nullptr);
  announced_ = false;
  Result r;
  if (!conn_->answers(&r, 1)) lost();
}

bool PgFile::locked_by_other(uint64_t identity, bool for_change) {
  if (lost_) return true;
  // Another open of this process (the server's lock table and the lock
  // hint show only other sessions).
  if (st_->lock_holder(number_, identity, this)) return true;
  if (probe_valid_ && probe_identity_ == identity &&
      probe_for_change_ == for_change)
    return probe_locked_;
  Slot s = for_change ? kSlotProbe : kSlotProbeX;
  prepare(s);
  char kb[8];
  put_be64(kb, lock_key(identity));
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  exec(s, 1, v, l, f);
  Result r;
  if (!conn_->answers(&r, 1)) {
    lost();
    return true;
  }
  if (!tuples(r)) {
    fail(r);
    return true;
  }
  return PQgetvalue(r, 0, 0)[0] != 0;
}

bool PgFile::wait_lock(uint64_t identity, bool keep, int64_t lock_wait_ms) {
  if (lost_) return false;
  if (keep && holds(identity)) return true;
  // Held by another open of this process: on the session they share the
  // server would not make this one wait, and the holder cannot let go
  // while this thread waits.
  if (st_->lock_holder(number_, identity, this)) return false;
  if (keep && !announce().ok()) return false;
  bool got = wait_for(identity, keep, lock_wait_ms);
  if (!got && held_.empty()) withdraw();
  return got;
}

bool PgFile::wait_for(uint64_t identity, bool keep, int64_t lock_wait_ms) {
  Slot s = keep ? kSlotWait : kSlotWaitShared;
  prepare(s);
  // The limit as the session's lock_timeout for this one statement (its
  // own segment, so that the reset runs whatever the wait's outcome).
  std::string limit =
      lock_wait_ms < 0
          ? "0"
          : num(static_cast<uint64_t>(lock_wait_ms > 0 ? lock_wait_ms : 1));
  const char* tv[1] = {limit.c_str()};
  conn_->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, tv);
  if (!conn_->sync()) return lost(), false;
  char kb[8];
  put_be64(kb, lock_key(identity));
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  exec(s, 1, v, l, f);
  if (!conn_->sync()) return lost(), false;
  const char* zero[1] = {"0"};
  conn_->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, zero);
  // The three segments' answers: the limit set, the wait, the reset.
  Result a, b, c;
  if (!conn_->answers(&a, 1) || !conn_->read(&b, 1) || !conn_->read(&c, 1))
    return lost(), false;
  if (!tuples(b)) {
    if (is_loss(*conn_, b)) lost();
    return false;  // lock_timeout: the limit ran out
  }
  if (keep) {
    held_.push_back(identity);
    forget_lost_lock(identity);
  }
  return true;
}

void PgFile::release_locks() {
  lost_locks_.clear();  // let go of: nothing to refuse any more
  if (held_.empty() || lost_) {
    held_.clear();
    withdraw();
    return;
  }
  // The locks and the open's place in the lock hint, in one round trip.
  if (held_.size() == 1) {
    prepare(kSlotUnlockOne);
    char kb[8];
    put_be64(kb, lock_key(held_[0]));
    const char* v[1] = {kb};
    const int l[1] = {8}, f[1] = {1};
    exec(kSlotUnlockOne, 1, v, l, f);
  } else {
    prepare(kSlotUnlock);
    const std::string list = held_keys();
    const char* v[1] = {list.c_str()};
    exec(kSlotUnlock, 1, v, nullptr, nullptr);
  }
  held_.clear();
  const bool withdrawing = announced_;
  if (withdrawing) {
    prepare(kSlotWithdraw);
    exec(kSlotWithdraw, 0, nullptr, nullptr, nullptr);
    announced_ = false;
  }
  Result got[2];
  if (!conn_->answers(got, withdrawing ? 2 : 1)) lost();
}

std::string PgFile::held_keys() const {
  std::string list = "{";
  for (size_t i = 0; i < held_.size(); ++i) {
    if (i) list += ",";
    list += std::to_string(static_cast<int64_t>(lock_key(held_[i])));
  }
  return list + "}";
}

// The record locks of this open are its session's advisory locks: while
// the session lives it has them all (nothing else takes them away), and
// pg_locks says so.
Status PgFile::check_locks() {
  if (lost_ || !lost_locks_.empty()) return kLost;
  const std::string list = held_keys();
  const char* v[1] = {list.c_str()};
  conn_->send_sql(
      "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = "
      "'advisory' AND pid = pg_backend_pid() AND granted AND objsubid = 1 "
      "AND ((classid::bigint << 32) | objid::bigint) = ANY ($1::bigint[])",
      1, v);
  Result r;
  if (!conn_->answers(&r, 1)) return lost();
  if (!tuples(r)) return fail(r);
  if (get_be64(PQgetvalue(r, 0, 0)) != held_.size()) return kLost;
  return kOk;
}

bool PgFile::locked_in_this_process(uint64_t identity) {
  return st_->lock_holder(number_, identity, this) != nullptr;
}

}  // namespace kalvoio::engine::pg
