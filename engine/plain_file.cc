// Plain record-sequential files (plain_file.h): fixed-length records in
// file order, no header, readable by any tool. An open for output writes a new
// file beside the old one and puts it in place at close in one atomic step, so
// a crash at any instant leaves the old content or the new, never a torn file.
// Sharing locks live on a companion file (path + "-lock"), which stays
// the same file across those replacements.
//
// The new file is PATH.new-PID (PATH.new-PID-XXXXXXXX when something has
// that name already: the new file is only ever made where nothing was,
// never through a link planted under a name that is easily foreseen), and
// its writer holds a lock on it until it is in place or given up. A writer
// that dies leaves it behind with no lock held; the next replacement,
// which holds the file exclusively, removes every such leftover whose lock
// is free. The lock, not the process number, tells that a writer is gone:
// numbers are used again, locks go with the process.
#include "engine/plain_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/disk_sharing.h"
#include "engine/fresh_name.h"
#include "engine/platform_status.h"

namespace kalvoio::engine {
namespace {

// The byte of a new file that its writer holds, far beyond its records.
constexpr uint64_t kWriterByte = kShareBytePresence;

struct Leftovers {
  const platform::Directory* dir;
  const char* base;  // the file's own name
  size_t base_length;
};

// Removes the entry `name` when it is a new file of this file's replacements
// (NAME.new-DIGITS, NAME.new-DIGITS-HEX) that no living writer holds.
void remove_if_left_over(void* ctx, const char* name) {
  const Leftovers* l = static_cast<const Leftovers*>(ctx);
  if (std::strncmp(name, l->base, l->base_length) != 0) return;
  const char* tail = name + l->base_length;
  if (std::strncmp(tail, ".new-", 5) != 0 || !is_fresh_tail(tail + 5)) return;
  // Only a plain file of that name, opened without following a link or
  // waiting on a pipe: anything else is not ours to judge, and stays.
  platform::Err err;
  platform::Handle h = platform::open_existing_in(*l->dir, name, &err);
  if (h == platform::kInvalidHandle) return;
  bool abandoned =
      platform::try_lock(h, kWriterByte, 1, platform::LockKind::kExclusive);
  platform::close_file(h);
  if (abandoned) platform::remove_in(*l->dir, name);
}

// Removes the abandoned new files of replacements of the file `base` of
// `dir`. Run with the file held exclusively (an open for output): no other
// writer can begin a new file meanwhile.
void remove_leftovers(const platform::Directory& dir, const std::string& base) {
  Leftovers l{&dir, base.c_str(), base.size()};
  platform::list_directory(dir.path.empty() ? "." : dir.path.c_str(),
                           remove_if_left_over, &l);
}

}  // namespace

PlainFile::PlainFile(const FileDef& d, const char* file_path, OpenMode m,
                     const StorageOptions& o)
    : def(d), options(o), mode(m) {
  std::snprintf(path, sizeof path, "%s", file_path);
}

void PlainFile::close_handles() {
  if (data_handle != platform::kInvalidHandle)
    platform::close_file(data_handle);
  data_handle = platform::kInvalidHandle;
  if (lock_handle != platform::kInvalidHandle)
    platform::close_file(lock_handle);
  lock_handle = platform::kInvalidHandle;
  platform::close_directory(&temp_dir);
}

Status PlainFile::open(const Sharing& sharing, bool* name_moved) {
  *name_moved = false;
  if (mode == OpenMode::kInputOutput) return kOpenModeRefused;
  char lock_path[kMaxPathLength + 8];
  companion_path(lock_path, sizeof lock_path, path, kLockCompanion);
  platform::Err err;
  lock_handle = platform::open_companion(lock_path, true, &err);
  if (lock_handle == platform::kInvalidHandle &&
      (mode == OpenMode::kOutput || err != platform::Err::kNoAccess))
    return status_from_platform(err);
  if (lock_handle != platform::kInvalidHandle) {
    // Without a companion (a directory nobody may write) an input open
    // still reads; nobody can change such a file through this engine anyway.
    // A backup's hold (a consistent backup keeping the file against
    // output opens until it is copied) is waited for, within the lock
    // wait; an open of another program is refused at once, as ever.
    const bool output = mode == OpenMode::kOutput;
    if (output && !platform::wait_lock(lock_handle, kShareByteBackupHold, 1,
                                       platform::LockKind::kShared,
                                       options.lock_wait_ms)) {
      close_handles();
      return kFileShared;
    }
    Status s = acquire_sharing(lock_handle, sharing);
    if (output) platform::unlock(lock_handle, kShareByteBackupHold, 1);
    if (!s.ok()) {
      close_handles();
      return s;
    }
    // A remove holds the lock file alone while it takes the file and the
    // lock file away: an open that had the old lock file before then would
    // share nothing with the opens after it.
    if (!platform::names_file(lock_path, lock_handle)) {
      close_handles();
      *name_moved = true;
      return kFileNotFound;
    }
  }
  if (mode == OpenMode::kInput) {
    data_handle = platform::open_file(path, false, false, &err);
  } else {
    // A data file that is a symbolic link is used as the link says: the
    // new file is made beside the file it leads to and replaces that one,
    // and the link stays.
    char target[kMaxPathLength + 1];
    if (!platform::final_path(path, target, sizeof target))
      std::snprintf(target, sizeof target, "%s", path);
    std::string dir, base, made;
    split_path(target, &dir, &base);
    if (!platform::open_directory(dir.c_str(), &temp_dir, &err)) {
      close_handles();
      return status_from_platform(err);
    }
    remove_leftovers(temp_dir, base);
    data_handle = create_fresh_in(
        temp_dir, base + ".new-" + std::to_string(platform::process_id()), 0666,
        &made, &err);
    if (data_handle != platform::kInvalidHandle) {
      std::snprintf(temp_path, sizeof temp_path, "%s%s", dir.c_str(),
                    made.c_str());
      if (!platform::try_lock(data_handle, kWriterByte, 1,
                              platform::LockKind::kExclusive)) {
        // Only a file of another writer could be locked, and this one was
        // just made: no file system that keeps locks gets here.
        platform::close_file(data_handle);
        data_handle = platform::kInvalidHandle;
        platform::remove_in(temp_dir, made.c_str());
        err = platform::Err::kOther;
      }
    }
  }
  if (data_handle == platform::kInvalidHandle) {
    close_handles();
    return status_from_platform(err);
  }
  seq_offset = 0;
  seq_failure = kOk;
  return kOk;
}

Status PlainFile::count(uint64_t* records) {
  uint64_t size = 0;
  if (!platform::file_size(data_handle, &size)) return kPermanentError;
  *records = size / def.record_length;
  return kOk;
}

Status PlainFile::close() {
  Status s = kOk;
  if (mode == OpenMode::kOutput) {
    platform::Err err = platform::Err::kNone;
    bool ok = seq_failure.ok() &&
              (!options.sync_full || platform::sync_file(data_handle, &err));
    platform::close_file(data_handle);
    data_handle = platform::kInvalidHandle;
    // The file replaced: the new file's name without its ".new-PID...".
    std::string dir, made, target;
    split_path(temp_path, &dir, &made);
    target = made.substr(0, made.rfind(".new-"));
    if (!ok || !platform::replace_in(temp_dir, made.c_str(), temp_dir,
                                     target.c_str(), &err)) {
      // Never put a partly written file in place of a whole one. (When only
      // the sync of the directory failed, the new file is already in place
      // and may or may not outlive a crash: that is reported too.)
      platform::remove_in(temp_dir, made.c_str());
      s = seq_failure.ok() ? status_from_platform(err) : seq_failure;
    }
    seq_failure = kOk;
  }
  close_handles();
  return s;
}

Status PlainFile::seq_read_next(char* record, uint32_t* length_read) {
  int64_t n =
      platform::read_at(data_handle, record, def.record_length, seq_offset);
  if (n < 0) return Status::class9(kErrIo);
  if (n == 0) return kAtEnd;
  seq_offset += static_cast<uint64_t>(n);
  if (length_read) *length_read = static_cast<uint32_t>(n);
  // A short last record: delivered as far as it goes, with "04".
  return static_cast<uint64_t>(n) < def.record_length ? Status::make('0', '4')
                                                      : kOk;
}

Status PlainFile::seq_write(const char* record) {
  platform::Err err = platform::Err::kNone;
  if (!seq_failure.ok()) return seq_failure;
  if (!platform::write_at(data_handle, record, def.record_length, seq_offset,
                          &err)) {
    seq_failure = status_from_platform(err);
    return seq_failure;
  }
  seq_offset += def.record_length;
  return kOk;
}

}  // namespace kalvoio::engine
