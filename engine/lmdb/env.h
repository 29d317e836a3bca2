// The process's storage environments: one LMDB environment per data file,
// shared by every open of that file in the process, as LMDB requires.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "engine/disk_sharing.h"
#include "engine/file_types.h"
#include "engine/platform.h"
#include "engine/status.h"
#include "engine/storage_options.h"

namespace kalvoio::engine {

struct LockHint;
class LmdbFile;

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi meta = 0;
  MDB_dbi keys[kMaxKeys] = {};
  uint64_t dev = 0, ino = 0;
  uint64_t page_size = 0;
  int refs = 0;
  bool sync_full = true;
  bool sync_grouped = false;       // env_commit syncs the meta page (env.cc)
  int64_t readers_checked_ms = 0;  // when dead readers were last cleared
  // The process's own handle on the data file, for the map-size lock.
  platform::Handle handle = platform::kInvalidHandle;
  LockHint* hint = nullptr;  // that no record lock is held (lock_hint.h)
  // The file is on read-only media: opened without the storage's lock
  // file, for input only.
  bool read_only = false;
  LmdbFile* opens = nullptr;  // the opens of this environment
  char path[kMaxPathLength + 1] = {};
};

// Opens (or finds) the environment of the LMDB data file at `path`
// (NUL-terminated). With `create` the file is created when missing. The
// environment is made with the storage's `options` (its sync and map
// size) by the first open of the file in the process.
Status env_acquire(const char* path, bool create, const StorageOptions& options,
                   Env** out);
void env_release(Env* e);

// Companion identities (kCompanion*Base): does any other process's
// environment use companions at `base` at all; and publishes `identity`
// (taking the shared lock first, then looking for others, so that of two
// racing opens with different companions at least one sees the other),
// false (and nothing held) when another uses a different one.
bool companion_in_use(platform::Handle data, uint64_t base);
// What an open finds at the companion `path` before it uses (and perhaps
// creates) it: usable (there, or missing while nobody else uses one), not a
// file (a link: never followed), or removed while others still use theirs.
enum class CompanionFound { kUsable, kNotAFile, kRemovedInUse };
CompanionFound find_companion(platform::Handle data, uint64_t base,
                              const char* path);
bool companion_publish(platform::Handle data, uint64_t base,
                       platform::Handle companion);

// Doubles the map after MDB_MAP_FULL; false when it cannot grow.
bool env_grow(Env* e);
// Adopts a map grown by another process (after MDB_MAP_RESIZED).
void env_adopt_size(Env* e);

// Begins a write (read) transaction, adopting another process's map
// growth; *txn is nullptr when it fails.
int env_begin_write(Env* e, MDB_txn** txn);
int env_begin_read(Env* e, MDB_txn** txn);

// Commits write transaction `txn` of `e`. Under sync full the change is on
// disk when this returns 0, however many processes commit side by side:
// one sync of the data file after the writer lock is gone makes the
// transaction's pages and its (sealed) meta page durable at once (env.cc
// tells the order that keeps the file sound). Every sync of the data file
// covers all the transactions committed before it began, so a process
// whose transaction a sync of another process already covered (the file's
// durable mark, in the lock hint's page) has nothing left to wait for; the
// others sync at once, side by side, and the disk serves their flushes
// together. Nothing is ever waited for that another process must do: a
// process killed anywhere leaves nobody waiting.
int env_commit(Env* e, MDB_txn* txn);

// Status for an LMDB error code.
Status status_from_mdb(int rc);

// Lock bytes in the data file, far beyond any data: the file-sharing bytes
// (disk_sharing.h), this storage's own, then one byte per record, at
// kRecordLockBase + the record's identity.
inline constexpr uint64_t kMapSizeByte = kShareBytePresence + 4;
// Which companion files the process's environment uses: a shared lock at
// kCompanionLockBase + the identity of its storage lock file, and at
// kCompanionHintBase + that of its lock hint, held for the environment's
// life, so that an open can tell whether others use different ones.
inline constexpr uint64_t kCompanionSpan = uint64_t{1} << 40;
inline constexpr uint64_t kCompanionLockBase = uint64_t{1} << 61;
inline constexpr uint64_t kCompanionHintBase =
    kCompanionLockBase + 2 * kCompanionSpan;
inline constexpr uint64_t kRecordLockBase = uint64_t{1} << 62;
inline constexpr uint64_t kRecordLockSpan = (uint64_t{1} << 62) - 1;

}  // namespace kalvoio::engine
