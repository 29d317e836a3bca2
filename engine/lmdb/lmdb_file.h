// The local-disk storage: indexed files in LMDB data files (layout.h),
// record-sequential files as plain files (seqfile.cc). Private to the
// engine.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "engine/file_impl.h"
#include "engine/lmdb/env.h"
#include "engine/lmdb/layout.h"
#include "engine/lmdb/snapshots.h"
#include "engine/maintenance.h"
#include "engine/platform.h"
#include "engine/storage.h"

namespace kalvoio::engine {

enum class Backing : uint8_t { kIndexed, kPlain };

class LmdbFile final : public StorageFile {
 public:
  LmdbFile(Backing b, const FileDef& d, const char* file_path, OpenMode m);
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
  bool locked_by_other(uint64_t identity, bool for_change) override;
  bool wait_lock(uint64_t identity, bool keep, int64_t limit_ms) override;
  void release_locks() override;
  bool locked_in_this_process(uint64_t identity) override;
  Status count(uint64_t* records) override;
  size_t check(void (*report)(void* ctx, const char* line), void* ctx) override;
  bool bulk() const override { return backing == Backing::kIndexed; }
  Status bulk_export(BulkExport each, void* ctx) override;
  Status bulk_import_begin(uint64_t expected) override;
  Status bulk_import_add(const BulkRecord* records, size_t count) override;
  Status bulk_import_end(bool keep) override;
  Status seq_read_next(char* record, uint32_t* length_read) override;
  Status seq_write(const char* record) override;
  Status close() override;

  // Open steps (lmdb_storage.cc, seqfile.cc).
  Status open_indexed(const Sharing& sharing, bool exists, StoredFacts* facts);
  Status open_plain(const Sharing& sharing);
  Status take_sharing(const Sharing& sharing);

  Backing backing;
  FileDef def;  // as opened (a view: the stored keys)
  char path[kMaxPathLength + 1] = {};
  OpenMode mode;
  bool locks_held = false;
  bool announced = false;  // counted in the file's lock hint
  // Handle on which this open's sharing and record locks live: its own
  // open of the data file (indexed) or of the companion lock file (plain).
  platform::Handle lock_handle = platform::kInvalidHandle;
  // The open was refused because the file's name was removed or replaced
  // while it went on (the file it has is no longer the one of that name):
  // the storage opens by the name again.
  bool name_moved = false;

  // Indexed backing.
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

  // Plain record-sequential backing.
  platform::Handle data_handle = platform::kInvalidHandle;
  uint64_t seq_offset = 0;  // next record's byte offset
  // A write of this output open failed: the new file is abandoned at close
  // and the old content stays, with the failure's status.
  Status seq_failure = kOk;
  char temp_path[kMaxPathLength + 32] = {};
  // The directory the new file is made in (fresh_name.h), held open until
  // the new file is in place or given up.
  platform::Directory temp_dir;

  // Lets go of the kept snapshots of every open of this file in the
  // process (before a change, which would otherwise find its freed pages
  // held).
  void drop_kept_snapshots();

 private:
  Status seq_close();
  void close_indexed();
  bool announce();
  void withdraw();
  MDB_cursor* cursor(int k);
};

// Does the file at `path` begin like an LMDB data file? false also when it
// cannot be read; then *failure (optional) says why (otherwise "00").
bool looks_like_lmdb(const char* path, Status* failure = nullptr);

// The files of a directory (Storage::list), in backup.cc beside the
// listing that backups use.
Status lmdb_list(const char* dir, std::vector<DirectoryFile>* out,
                 std::string* why);
// The storage's mechanisms of a backup and a restore (backup.cc).
FileBackup* lmdb_file_backup();

// Rebuilds an indexed file (maintenance.h: rebuild()).
Status lmdb_rebuild(const char* path, RebuildReport* report, std::string* why);

// 9/080 when the directory `dir` (or that of the file at `path`) is on a
// network share, where the storage cannot share a file between machines,
// with one message on the standard error per directory; "00" elsewhere and
// under the single-workstation exception (remote_files.cc). For the opens
// of data files, never for each record.
Status refuse_remote_directory(const std::string& dir);
Status refuse_remote_file(const char* path);

// Sharing between opens, on the open's lock handle.
Status acquire_sharing(platform::Handle h, const Sharing& sharing);
void release_sharing(platform::Handle h);

}  // namespace kalvoio::engine
