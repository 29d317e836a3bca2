// A whole data directory moved from one storage to another (the local disk
// to the practice's server when the practice grows, and back): every
// indexed file with its definition and every record, every
// record-sequential file in file order, each copy compared with its source
// before the next file begins. A backup from a storage whose files are not
// on this disk, and a restore onto one, are made of such a copy
// (backup.h).
//
// Records with one value of an alternate key with duplicates come in the
// order they were given, which the storage keeps as each record's place
// among them. Where both storages move whole files (StorageFile::bulk()),
// each record goes with its identity and places as they are, so every
// key's order is the source's; elsewhere the records are written in
// prime-key order, which gives duplicates the prime key's order, and the
// comparison of every key's order that follows refuses a copy where that
// is not the source's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backup.h"

namespace kalvoio::engine {

// What a copy is for, which says how it treats its files.
enum class CopyPurpose : uint8_t {
  // kalvoio copy: every source held against writers for the whole copy;
  // the destination holds none of the names; a failure removes what was
  // made.
  kCopy,
  // A backup into its work directory on the local disk: each indexed
  // source read from one snapshot of its own while programs go on writing
  // (record-sequential ones held as by a copy).
  kBackup,
  // A backup put back: every file of the destination of a name to be
  // copied held alone first (refused, changing nothing, while any program
  // has one open), then each replaced in turn by an output open; a failure
  // removes nothing and says what is restored.
  kRestore,
};

struct CopyOptions {
  CopyPurpose purpose = CopyPurpose::kCopy;
  std::vector<SequentialName> sequential;
  // Records written, read back and compared, of all the files' (the
  // total known once every source is held), and the file worked on.
  Progress progress;
  // Asked as the copy goes (Stop in backup.h): it fails, and what it
  // made is removed again.
  Stop stop;
};

struct CopiedFile : DirectoryFile {
  bool whole = false;  // indexed: moved with identities and places
};

struct CopyResult {
  // The files copied, as the destination has them (`bytes`: those of the
  // records), in name order.
  std::vector<CopiedFile> files;
  // The source's files that are no data files (not copied).
  std::vector<DirectoryFile> skipped;
  // What went wrong, one line each in the order it was found: the files
  // that stop it (in use, there already), then why the copy failed and
  // what became of what it made (removed, or kept: the lines after name
  // each file that could not be removed).
  std::vector<std::string> messages;
  // The records of all the files copied.
  uint64_t records = 0;
};

// Copies every data file of `src` on `from` into `dest` on `to` (nullptr:
// the process's storage), each copy read back and compared with its
// source record by record in the order of every key (duplicates in their
// order). True when every file is copied; false with result->messages
// set. A termination signal is the caller's to catch (options.stop).
bool copy_directory(Storage* from, Storage* to, const std::string& src,
                    const std::string& dest, const CopyOptions& options,
                    CopyResult* result);

}  // namespace kalvoio::engine
