// Locks of the local disk's indexed files (lmdb_file.h): record locks as
// byte-range locks on each open's own handle of the data file (env.h names
// the bytes; the sharing between opens is disk_sharing.h's), counted in the
// file's lock hint (lock_hint.h) so that reads skip the kernel's lock test
// while nobody holds one; request locks; and who holds what (users).
#include <cstdio>
#include <cstring>

#include "engine/lmdb/lmdb_file.h"
#include "engine/lmdb/lock_hint.h"

namespace kalvoio::engine {
namespace {

using layout::identity_of;

// The offset of the lock byte of record `identity` in the data file.
inline uint64_t lock_offset(uint64_t identity) {
  return kRecordLockBase + (identity & kRecordLockSpan);
}

}  // namespace

// ------------------------------------------------------------ record locks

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

bool LmdbFile::wait_lock(uint64_t identity, bool keep, int64_t lock_wait_ms) {
  uint64_t off = lock_offset(identity);
  if ((keep && !announce()) ||
      !platform::wait_lock(
          lock_handle, off, 1,
          keep ? platform::LockKind::kExclusive : platform::LockKind::kShared,
          lock_wait_ms)) {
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
  withdraw();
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

// ----------------------------------------------------------- request locks

Status lmdb_request_lock(const char* path, const StorageOptions& options,
                         intptr_t* handle) {
  Status remote = refuse_remote_file(path, options);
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
                           options.lock_wait_ms)) {
    platform::close_file(h);
    return kRecordLocked;
  }
  *handle = platform::to_word(h);
  return kOk;
}

void lmdb_request_unlock(intptr_t handle) {
  platform::close_file(platform::from_word(handle));
}

// ------------------------------------------------------- who holds the file

bool lmdb_users(const char* path, const StorageOptions& options,
                std::vector<FileUser>* out, std::string* why) {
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
    if (env_acquire(path, false, options, &e).ok()) {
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

}  // namespace kalvoio::engine
