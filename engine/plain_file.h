// Plain record-sequential files on this machine's disk (plain_file.cc):
// fixed-length records in file order, no header, readable by any tool. A
// StorageFile of their own, beside the indexed files of the storage that
// keeps them; nothing of them is LMDB's.
#pragma once

#include <cstdint>

#include "engine/file_types.h"
#include "engine/platform.h"
#include "engine/storage.h"

namespace kalvoio::engine {

class PlainFile final : public StorageFile {
 public:
  PlainFile(const FileDef& d, const char* file_path, OpenMode m,
            const StorageOptions& o);

  // Opens the file for `mode` with the open's sharing on its companion
  // lock file. On a refusal, *name_moved tells that the file's name was
  // removed or replaced while the open went on: the caller opens by the
  // name again.
  Status open(const Sharing& sharing, bool* name_moved);

  Status seq_read_next(char* record, uint32_t* length_read) override;
  Status seq_write(const char* record) override;
  Status count(uint64_t* records) override;
  Status close() override;

  // A plain file has no keys, no changes in place and no record locks:
  // the engine never asks for them (9/075 if it did).
  Status begin_read() override { return Status::class9(kErrResource); }
  void end_read() override {}
  bool snapshot_is_newest() override { return true; }
  Status seek(int, Seek, const void*, size_t, unsigned, Entry*) override {
    return Status::class9(kErrResource);
  }
  Status change(Change, const char*, const ChangeLockTest&, uint64_t*,
                bool*) override {
    return Status::class9(kErrResource);
  }
  Status write_batch(const char*, size_t, size_t*, Status*) override {
    return Status::class9(kErrResource);
  }
  LockCheck try_lock(uint64_t) override { return LockCheck::kNoHint; }
  bool locked_by_other(uint64_t, bool) override { return false; }
  bool wait_lock(uint64_t, bool, int64_t) override { return false; }
  void release_locks() override {}
  bool locked_in_this_process(uint64_t) override { return false; }
  size_t check(void (*)(void*, const char*), void*) override { return 0; }

 private:
  void close_handles();

  FileDef def;
  const StorageOptions& options;  // the storage's: lock wait, sync
  char path[kMaxPathLength + 1] = {};
  OpenMode mode;
  // The companion lock file, on which this open's sharing lives (it stays
  // the same file across the replacements of the data file).
  platform::Handle lock_handle = platform::kInvalidHandle;
  platform::Handle data_handle = platform::kInvalidHandle;
  uint64_t seq_offset = 0;  // next record's byte offset
  // A write of this output open failed: the new file is abandoned at close
  // and the old content stays, with the failure's status.
  Status seq_failure = kOk;
  char temp_path[kMaxPathLength + 32] = {};
  // The directory the new file is made in (fresh_name.h), held open until
  // the new file is in place or given up.
  platform::Directory temp_dir;
};

}  // namespace kalvoio::engine
