// What a storage whose files are files of this disk gives a backup and a
// restore made from the files themselves (Storage::file_backup()): a read
// snapshot of one indexed file copied into a new file, the holds that keep
// a record-sequential file's writers out and a file being replaced free of
// opens. The protocol around them (which files, in which order, held how
// long, checked how, put in place when) is the engine's, in backup.cc; a
// storage without these mechanisms is backed up and restored through
// opens of its files (copy.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/file_types.h"
#include "engine/platform.h"
#include "engine/status.h"

namespace kalvoio::engine {

// One indexed file read for a backup, its storage kept until the object
// goes (which lets go of everything it holds).
class BackupSnapshot {
 public:
  virtual ~BackupSnapshot() = default;
  // Holds the file's writers (they wait) until release_writers(): a
  // consistent backup holds every file's at once while the snapshots
  // begin. "" or why not.
  virtual std::string hold_writers() = 0;
  virtual void release_writers() = 0;
  // Begins the read snapshot the copy is made from (nothing when begun
  // already): it holds every change committed before. "" or why not.
  virtual std::string begin() = 0;
  // The units of work of the copy (for progress) and the records of the
  // file: of the snapshot when it is begun, of a look of its own when not.
  virtual void size(uint64_t* units, uint64_t* records) = 0;
  // Copies the snapshot (begun first when it is not) into the new file
  // `name` of `dir`, made where nothing has that name, synced; then lets
  // the snapshot and the file go. `step(ctx, units)` as the copy goes. ""
  // or why it failed.
  virtual std::string copy_into(const platform::Directory& dir,
                                const std::string& name,
                                void (*step)(void* ctx, uint64_t units),
                                void* ctx) = 0;
};

// A record-sequential file held against output opens (which wait for the
// hold, within the lock wait) until release() or the object goes.
class SequentialHold {
 public:
  enum class Taken { kHeld, kBusy, kFailed };
  virtual ~SequentialHold() = default;
  // Takes the hold without waiting for an output open under way: kBusy
  // when one is (wait_for_writer() then waits for it to end).
  virtual Taken take(std::string* why) = 0;
  // After kBusy: waits, within the lock wait, for the output open under
  // way to end; the file is then held.
  virtual bool wait_for_writer(std::string* why) = 0;
  virtual void release() = 0;
};

// A file about to be replaced (by a backup's copy, a restore's file), held
// against every open meanwhile, and not kept by any process.
class ReplaceHold {
 public:
  virtual ~ReplaceHold() = default;
  // "" when held (also when there is no file), else why the file is in
  // use. `kind` is that of the file replacing it.
  virtual std::string take(const std::string& path, DataKind kind) = 0;
  // Right before the replacing rename: lets go of what the system would
  // not rename over (Windows: an open handle of the file).
  virtual void before_replace() = 0;
  // After an indexed file was replaced: what the storage keeps beside it
  // made to describe the new file. False when it could not be.
  virtual bool after_replace() = 0;
};

class FileBackup {
 public:
  virtual ~FileBackup() = default;
  // "00", or the status that refuses `dir` for the storage's files (a
  // network share), for the data directory and the backup's.
  virtual Status refuse_directory(const std::string& dir) = 0;
  // The indexed file at `path` opened for a backup's snapshot. "" or why
  // not.
  virtual std::string open_snapshot(const std::string& path,
                                    std::unique_ptr<BackupSnapshot>* out) = 0;
  virtual std::unique_ptr<SequentialHold> hold_sequential(
      const std::string& path) = 0;
  virtual std::unique_ptr<ReplaceHold> hold_for_replace() = 0;
};

// The words of the backup's messages, for the storage's mechanisms too:
// "status 35, the file does not exist", and what a system error was.
std::string status_words(Status s);
const char* err_words(platform::Err e);

// Removes the work directories and files `prefix`N (and
// `prefix`N-XXXXXXXX) of `dir` whose process N no longer runs and whose
// owner is that of `ours` (what this process has just made there): what a
// copy, backup or restore of this user that was killed left (never listed
// as data files, as hidden names). A link is never removed, nor anything
// of another owner; where the system cannot tell whether a process runs,
// nothing is.
void clear_leftover_work(const std::string& dir, const std::string& prefix,
                         const std::string& ours);

}  // namespace kalvoio::engine
