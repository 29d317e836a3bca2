// The local-disk storage's indexed files: one open of an LMDB data file
// (layout.h). Record-sequential files are plain files of their own class
// (engine/plain_file.h). Private to the storage; the class's parts live
// by their jobs:
//   lmdb_file.cc  open and close, the stored definition
//   read.cc       read snapshots, seeks, count and check
//   write.cc      the changes (write_txn.h: one write transaction)
//   locks.cc      sharing, record locks, request locks, who holds them
//   bulk.cc       whole-file export and import
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <memory>

#include "engine/disk_sharing.h"
#include "engine/lmdb/env.h"
#include "engine/lmdb/layout.h"
#include "engine/lmdb/lock_hint.h"
#include "engine/lmdb/snapshots.h"
#include "engine/platform.h"
#include "engine/platform_status.h"
#include "engine/storage.h"

namespace kalvoio::engine {

// An LMDB value over `n` bytes at `p`.
inline MDB_val mdb_value(const void* p, size_t n) {
  return MDB_val{n, const_cast<void*>(p)};
}

class LmdbFile final : public StorageFile {
 public:
  LmdbFile(const FileDef& d, const char* file_path, OpenMode m,
           const StorageOptions& o);
  ~LmdbFile() override;

  Status begin_read() override;
  void end_read() override;
  bool snapshot_is_newest() override;
  Status seek(int k, Seek how, const void* key, size_t key_length,
              unsigned flags, Entry* out) override;
  Status change(Change what, const char* record,
                const ChangeLockTest& lock_test, uint64_t* locked,
                bool* must_wait) override;
  Status write_batch(const char* records, size_t count, size_t* written,
                     Status* statuses) override;
  LockCheck try_lock(uint64_t identity) override;
  // While no open anywhere takes record locks of the file, a lock inside
  // the change costs less than a lookup before it.
  bool lock_before_change() override {
    return env != nullptr && env->hint != nullptr &&
           !hint_none_locked(env->hint);
  }
  bool locked_by_other(uint64_t identity, bool for_change) override;
  bool wait_lock(uint64_t identity, bool keep, int64_t lock_wait_ms) override;
  void release_locks() override;
  bool locked_in_this_process(uint64_t identity) override;
  Status count(uint64_t* records) override;
  size_t check(void (*report)(void* ctx, const char* line), void* ctx) override;
  bool bulk() const override { return true; }
  Status bulk_export(BulkExport each, void* ctx) override;
  Status bulk_import_begin(uint64_t expected) override;
  Status bulk_import_add(const BulkRecord* records, size_t count) override;
  Status bulk_import_end(bool keep) override;
  Status seq_read_next(char* record, uint32_t* length_read) override;
  Status seq_write(const char* record) override;
  Status close() override;

  // Opens the file (lmdb_file.cc); `exists`: the file was there before.
  Status open(const Sharing& sharing, bool exists, StoredFacts* facts);

  FileDef def;                    // as opened (a view: the stored keys)
  const StorageOptions& options;  // the storage's
  char path[kMaxPathLength + 1] = {};
  OpenMode mode;
  bool locks_held = false;
  bool announced = false;  // counted in the file's lock hint
  // Handle on which this open's sharing and record locks live: its own
  // open of the data file.
  platform::Handle lock_handle = platform::kInvalidHandle;
  // The open was refused because the file's name was removed or replaced
  // while it went on (the file it has is no longer the one of that name):
  // the storage opens by the name again.
  bool name_moved = false;

  Env* env = nullptr;
  MDB_txn* rtxn = nullptr;
  bool reading = false;  // between begin_read and end_read
  KeptSnapshot kept;     // rtxn kept between calls (snapshots.h)
  // Which renewal of rtxn each cursor was last bound to: a cursor bound to
  // the live one keeps its place from the last call.
  uint32_t generation = 1;
  bool read_failed = false;  // a seek of this call failed: keep nothing
  uint32_t cursor_generation[kMaxKeys] = {};
  // The cursor's last move succeeded, so it stands on a sound entry.
  bool cursor_placed[kMaxKeys] = {};
  MDB_cursor* cursors[kMaxKeys] = {};
  uint32_t header_length = 0;  // identity + duplicate places, per record
  uint8_t scratch[layout::kMaxStoreKey] = {};
  // The opens of the same environment in this process.
  LmdbFile* env_prev = nullptr;
  LmdbFile* env_next = nullptr;

  // An import under way (bulk.cc): its write transaction, one cursor per
  // key, the highest identity or place stored, a failure that ends it.
  MDB_txn* import_txn = nullptr;
  MDB_cursor* import_cursors[kMaxKeys] = {};
  uint64_t import_highest = 0;
  Status import_failure = kOk;
  void import_abort();

  // Lets go of the kept snapshots of every open of this file in the
  // process (before a change, which would otherwise find its freed pages
  // held).
  void drop_kept_snapshots();

 private:
  void close_indexed();
  bool announce();
  void withdraw();
  MDB_cursor* cursor(int k);
};

// The stored definition of the file of `e` (9/071 when it holds none of
// this engine's, 9/072 when it is damaged), and that definition as a
// FileDef (lmdb_file.cc).
Status read_stored_def(Env* e, layout::StoredDef* out);
void stored_to_def(const layout::StoredDef& s, FileDef* d);

// Does the file at `path` begin like an LMDB data file? false also when it
// cannot be read; then *failure (optional) says why (otherwise "00").
bool looks_like_lmdb(const char* path, Status* failure = nullptr);

// The files of a directory (Storage::list), in backup.cc beside the
// listing that backups use.
Status lmdb_list(const char* dir, std::vector<DirectoryFile>* out,
                 std::string* why);
// The storage's mechanisms of a backup and a restore (backup.cc).
std::unique_ptr<FileBackup> lmdb_file_backup(const StorageOptions& options);

// Rebuilds an indexed file (maintenance.h: rebuild()); `on` is the storage
// itself, whose open holds the file while it is rebuilt.
Status lmdb_rebuild(Storage* on, const char* path, RebuildReport* report,
                    std::string* why);

// 9/080 when the directory `dir` (or that of the file at `path`) is on a
// network share, where the storage cannot share a file between machines,
// with one message on the standard error per directory; "00" elsewhere and
// under the single-workstation exception (remote_files.cc). For the opens
// of data files, never for each record.
// `options`: the storage's (network_share_allowed: the exception).
Status refuse_remote_directory(const std::string& dir,
                               const StorageOptions& options);
Status refuse_remote_file(const char* path, const StorageOptions& options);

// Request locks (Storage::request_lock) and who has a file open
// (Storage::users), in locks.cc beside the record locks.
Status lmdb_request_lock(const char* path, const StorageOptions& options,
                         intptr_t* handle);
void lmdb_request_unlock(intptr_t handle);
bool lmdb_users(const char* path, const StorageOptions& options,
                std::vector<FileUser>* out, std::string* why);

}  // namespace kalvoio::engine
