// Plain record-sequential files: fixed-length records in file order, no
// header, readable by any tool. An open for output writes a new file beside
// the old one and puts it in place at close in one atomic step, so a crash
// at any instant leaves the old content or the new, never a torn file.
// Sharing locks live on a companion file (path + "-lock"), which stays
// the same file across those replacements.
#include <cstdio>
#include <cstring>

#include "engine/file_impl.h"

namespace kalvoio::engine {
namespace {

Status status_from_err(platform::Err err) {
  switch (err) {
    case platform::Err::kNotFound:
      return kFileNotFound;
    case platform::Err::kNoAccess:
      return kOpenModeRefused;
    case platform::Err::kNoSpace:
      return Status::class9(kErrDiskFull);
    default:
      return kPermanentError;
  }
}

void close_handles(FileImpl* f) {
  if (f->data_handle != platform::kInvalidHandle)
    platform::close_file(f->data_handle);
  f->data_handle = platform::kInvalidHandle;
  if (f->lock_handle != platform::kInvalidHandle)
    platform::close_file(f->lock_handle);
  f->lock_handle = platform::kInvalidHandle;
}

}  // namespace

Status seq_open(FileImpl* f, OpenMode mode) {
  if (mode == OpenMode::kInputOutput) return kOpenModeRefused;
  char lock_path[kMaxPathLength + 8];
  std::snprintf(lock_path, sizeof lock_path, "%s-lock", f->path);
  platform::Err err;
  f->lock_handle = platform::open_file(lock_path, true, true, &err);
  if (f->lock_handle == platform::kInvalidHandle && mode == OpenMode::kOutput)
    return status_from_err(err);
  if (f->lock_handle != platform::kInvalidHandle) {
    // Without a companion (a read-only directory) an input open still
    // reads; nobody can change such a file through this engine anyway.
    Status s = acquire_sharing(f->lock_handle, mode, f->def.lock_mode);
    if (!s.ok()) {
      close_handles(f);
      return s;
    }
  }
  if (mode == OpenMode::kInput) {
    f->data_handle = platform::open_file(f->path, false, false, &err);
  } else {
    std::snprintf(f->temp_path, sizeof f->temp_path, "%s.new-%u", f->path,
                  platform::process_id());
    platform::remove_file(f->temp_path);
    f->data_handle = platform::open_file(f->temp_path, true, true, &err);
  }
  if (f->data_handle == platform::kInvalidHandle) {
    close_handles(f);
    return status_from_err(err);
  }
  f->seq_offset = 0;
  f->seq_failure = kOk;
  return kOk;
}

Status seq_close(FileImpl* f) {
  Status s = kOk;
  if (f->mode == OpenMode::kOutput) {
    bool ok = f->seq_failure.ok() &&
              (!settings().sync_full || platform::sync_file(f->data_handle));
    platform::close_file(f->data_handle);
    f->data_handle = platform::kInvalidHandle;
    if (!ok || !platform::atomic_replace(f->temp_path, f->path)) {
      // Never put a partly written file in place of a whole one.
      platform::remove_file(f->temp_path);
      s = f->seq_failure.ok() ? kPermanentError : f->seq_failure;
    }
    f->seq_failure = kOk;
  }
  close_handles(f);
  return s;
}

Status seq_read_next(FileImpl* f, char* record, uint32_t* length_read) {
  int64_t n = platform::read_at(f->data_handle, record, f->def.record_length,
                                f->seq_offset);
  if (n < 0) return kPermanentError;
  if (n == 0) return kAtEnd;
  f->seq_offset += static_cast<uint64_t>(n);
  if (length_read) *length_read = static_cast<uint32_t>(n);
  // A short last record: delivered as far as it goes, with "04".
  return static_cast<uint64_t>(n) < f->def.record_length
             ? Status::make('0', '4')
             : kOk;
}

Status seq_write(FileImpl* f, const char* record) {
  platform::Err err = platform::Err::kNone;
  if (!f->seq_failure.ok()) return f->seq_failure;
  if (!platform::write_at(f->data_handle, record, f->def.record_length,
                          f->seq_offset, &err)) {
    f->seq_failure = status_from_err(err);
    return f->seq_failure;
  }
  f->seq_offset += f->def.record_length;
  return kOk;
}

Status RequestLock::acquire(const char* path_area, size_t path_area_length) {
  release();
  size_t n = path_area_length;
  while (n > 0 && (path_area[n - 1] == ' ' || path_area[n - 1] == '\0')) --n;
  if (n == 0 || n > kMaxPathLength) return kFileNotFound;
  char lock_path[kMaxPathLength + 8];
  std::snprintf(lock_path, sizeof lock_path, "%.*s", static_cast<int>(n),
                path_area);
  // An indexed file's "-lock" is the storage's own lock file, whose locks
  // belong to the process and go with the close of any descriptor of it:
  // there the request lock lives on the data file itself, which an indexed
  // file never replaces.
  bool indexed = looks_like_lmdb(lock_path);
  if (!indexed) std::strcat(lock_path, "-lock");
  platform::Err err;
  platform::Handle h = platform::open_file(lock_path, true, !indexed, &err);
  if (h == platform::kInvalidHandle) return status_from_err(err);
  if (!platform::wait_lock(h, kShareByteRequest, 1,
                           platform::LockKind::kExclusive,
                           settings().lock_wait_ms)) {
    platform::close_file(h);
    return kRecordLocked;
  }
  handle_ = platform::to_word(h);
  return kOk;
}

void RequestLock::release() {
  if (handle_ == -1) return;
  platform::Handle h = platform::from_word(handle_);
  platform::close_file(h);
  handle_ = -1;
}

}  // namespace kalvoio::engine
