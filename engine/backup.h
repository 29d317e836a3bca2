// Backing up, verifying and restoring a whole data directory while the
// practice keeps working in it, on any storage (backup.cc has the
// protocol; a storage whose files are files of this disk gives its own
// mechanisms, backup_storage.h; any other is backed up and restored by a
// copy through opens of its files, copy.h). Everything goes back to the
// caller as results and callbacks: nothing here prints.
//
// A backup copies every data file of a directory into a fresh directory
// beside the destination, checks every copy, and only then puts the copies
// in place: a failed or interrupted backup leaves the destination's older
// copies as they were. Indexed files are copied from one read snapshot each
// into a new, compact file (writers go on meanwhile); record-sequential
// files are copied as they are (their writers replace them whole at close,
// so any open of one sees a complete state).
//
// With `consistent` the whole directory is one instant's state: every
// indexed file's writers are held at once while the snapshots begin (they
// wait that long, readers go on), and every record-sequential file is held
// against output opens (which wait for it, within the lock wait, and are
// refused with 9/065 only when that runs out) until it is copied.
//
// A record-sequential file stores no definition of its own: its record
// length comes from the names the caller passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/status.h"

namespace kalvoio::engine {

class Storage;  // engine/storage.h (file.h: storage_named)

// Progress of a long operation: `done` of `total` units (records and
// alternate key entries of indexed files, kibibytes of the others), and the
// file being worked on.
struct Progress {
  void (*report)(void* ctx, const char* name, uint64_t done,
                 uint64_t total) = nullptr;
  void* ctx = nullptr;
};

// Asked as a long operation goes, where it can stop part-way and undo
// what it made (a backup from a server, a restore onto one, a copy): a
// number other than 0 (the signal the caller caught) stops it as a
// failure does ("stopped by signal N").
struct Stop {
  int (*asked)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

struct BackupOptions {
  bool consistent = false;
  std::vector<SequentialName> sequential;
  Progress progress;
  Storage* from = nullptr;  // the storage of the data directory (nullptr:
                            // the process's)
  Stop stop;
};

struct BackupResult {
  std::vector<DirectoryFile> files;  // in name order
  std::string error;                 // why it failed; empty when done
  // A backup made by a copy: what the copy said went wrong, one line
  // each, before `error` (copy.h: CopyResult::messages).
  std::vector<std::string> messages;
  // A backup made by a copy: the files it left out (no data files).
  std::vector<DirectoryFile> skipped;
  // consistent: how long the writers of the indexed files were held, from
  // the first writer lock asked for to the last given back.
  int64_t writers_held_us = 0;
  // consistent: how long the record-sequential files were held against
  // output opens, at most (the first taken to the last given back).
  int64_t sequential_held_us = 0;
  // How long the whole backup took.
  int64_t elapsed_us = 0;
};

// Backs up every data file of `data_dir` (on options.from) into `dest_dir`
// on the local disk (created, with the directories above it, when
// missing; copies already there are replaced). True when every copy is in
// place and verified; otherwise false with result->error set, and nothing
// in `dest_dir` changed. A `data_dir` that holds no data file (none but
// other files) is refused ("DIR holds no data files on PLACE"). From a
// storage whose files are not on this disk, each indexed file is read
// from one snapshot of its own by a copy (copy.h) and compared with it
// record by record before it is verified; `consistent` is refused there.
bool backup_directory(const std::string& data_dir, const std::string& dest_dir,
                      const BackupOptions& options, BackupResult* result);

// The two ends of every backup, for one whose copies are made otherwise
// (backup_directory() from a server uses them around its copy):
// begin_backup() makes the work directory inside `dest_dir` (and
// `dest_dir` when missing) and returns its path ("" with *error set); the
// copies are written into it as local-disk data files; finish_backup()
// verifies every copy and,
// only when all are sound, puts them in place as backup_directory() does.
// The work directory is gone after finish_backup() either way; false with
// result->error set (the older copies then stay as they were).
std::string begin_backup(const std::string& dest_dir, std::string* error);
bool finish_backup(const std::string& work_dir, const std::string& dest_dir,
                   const std::vector<SequentialName>& sequential,
                   BackupResult* result);

struct VerifyResult {
  std::vector<DirectoryFile> files;  // in name order
  std::string error;                 // the directory itself could not be read
  bool sound() const;
};

// Checks every data file of `dir`: an indexed file's definition, its record
// count and every alternate key entry against the records; a
// record-sequential file's length a whole number of its records. False when
// the directory cannot be read or any file is not sound.
// `on` names the storage of `dir` (nullptr: the process's); on a server,
// the files whose names are in `dir` (list_data_files()), each checked as
// on the local disk (a record-sequential file read through, whole records
// only; `bytes` are then those of the records).
bool verify_directory(const std::string& dir,
                      const std::vector<SequentialName>& sequential,
                      VerifyResult* result, Storage* on = nullptr);

struct RestoreResult {
  std::vector<DirectoryFile> files;  // the backup's files, as verified
  // A restore made by a copy: what the copy said went wrong, one line
  // each (then `error` is "the copy failed"), and the files it left out.
  std::vector<std::string> messages;
  std::vector<DirectoryFile> skipped;
  // The target's files that some process has open or still keeps, with
  // why; restore then changes nothing.
  std::vector<std::string> in_use;
  std::string error;
};

// Puts every data file of the backup `backup_dir` (on the local disk,
// verified first) into `data_dir` on `on` (nullptr: the process's
// storage), each replacing its namesake in one atomic step. Refuses, and
// changes nothing, while any of those files in `data_dir` is open by any
// process, or still kept by a process that had it open; holds them against
// new opens while it works. Files of `data_dir` the backup does not hold
// stay as they are. Onto a storage whose files are not on this disk, each
// file is replaced in turn by a copy (copy.h: output open, records,
// comparison with the backup's); a failure part-way leaves the files
// before it restored and says so in result->messages.
bool restore_directory(const std::string& backup_dir,
                       const std::string& data_dir,
                       const std::vector<SequentialName>& sequential,
                       const Progress& progress, RestoreResult* result,
                       Storage* on = nullptr, const Stop& stop = Stop{});

// The data files of the directory `dir` on the storage `on` (nullptr: the
// process's), in name order, for a tool that moves a directory between
// storages: on the local disk the files in the directory (companions and
// work files left out), on a server the files whose names are in `dir`
// (made absolute from the working directory). Each DirectoryFile has its
// name and kind, a record-sequential file its record length (from the
// storage where it keeps one, else from `sequential`: a plain file of the
// local disk that `sequential` does not name is kOther). False with
// *error set when the directory cannot be listed.
bool list_data_files(const std::string& dir, Storage* on,
                     const std::vector<SequentialName>& sequential,
                     std::vector<DirectoryFile>* out, std::string* error);

// Removes the data file at `path` on `on` (nullptr: the process's) with
// what the storage keeps beside it, for a tool that made the file in this
// run and gives up on it (a copy that failed part-way). "00", 9/065 while
// another open has it, or the storage's failure.
Status remove_data_file(const char* path, Storage* on);

}  // namespace kalvoio::engine
