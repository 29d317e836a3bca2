// Maintenance of indexed files: the soundness of a stored definition, and
// the rebuild of a file into a fresh, compact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/status.h"

namespace kalvoio::engine {

// Faults of a stored definition (as describe() reads it) that an open would
// only answer with "39": one line each, "definition: key 1 has length 0".
void definition_faults(const FileDef& d, std::vector<std::string>* out);

// Where a rebuild stopped, when it did not replace the file.
enum class RebuildStop : uint8_t {
  kNone,            // rebuilt
  kOpen,            // the file could not be read or held: the status says why
                    // ("9/065": another open has it)
  kDefinition,      // its stored definition has a fault (why: the first)
  kStorageKept,     // another process keeps the file's storage (holder)
  kWrongLength,     // the record under `prime_key` has the wrong length
  kWrongPrimeKey,   // a record is stored under a prime key it does not hold
  kDuplicateValue,  // two records hold `value` of key `key`, which allows no
                    // duplicates (one under `prime_key`)
  kFailed,          // the storage failed (why)
};

struct RebuildReport {
  RebuildStop stop = RebuildStop::kNone;
  uint8_t key_count = 0;    // of the file's definition
  uint64_t records = 0;     // records in the new file
  uint64_t renumbered = 0;  // places given anew (two records had one)
  uint64_t bytes_before = 0, bytes_after = 0;
  // kStorageKept: a process that has the storage (0 when it cannot be told).
  uint32_t holder = 0;
  // The record that stopped the rebuild.
  std::string prime_key, value;
  int key = 0;
  // The storage's lock file could not be started afresh for the new file
  // (why in lock_file_why); lock_file_emptied: it was emptied, so the next
  // first open of the file starts it afresh.
  bool lock_file_restarted = true;
  bool lock_file_emptied = false;
  std::string lock_file_why;
};

// Rebuilds the alternate keys of the indexed file at `path` from its
// records and compacts it: the definition, the counters and every record
// with its identity and places among duplicates (so that records with one
// alternate key value keep their order) are copied into a new file beside
// it (path + ".rebuild-PID"), every alternate key entry made anew, and the
// new file renamed over the old in one step once complete; a failure at
// any point leaves the file as it was. A place that two records share (a
// damaged file) is given anew.
//
// The rebuild needs the file to itself: no other open, nor another process
// that has had the file open and still keeps its storage.
//
// Returns "00", or why not (*report->stop tells where, *why in words where
// the stop has them).
Status rebuild(const char* path, RebuildReport* report, std::string* why);

// A plain file written beside `path` and put in its place only once whole
// (an unload's output): the new file is PATH.new-PID, made where nothing
// has that name (PATH.new-PID-XXXXXXXX when something has), never through
// a link, a pipe or a directory planted there.
class FileReplacement {
 public:
  FileReplacement();
  ~FileReplacement();  // an unfinished replacement is given up
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes the new file. "" or why not.
  std::string begin(const std::string& path);
  // Writes `length` bytes at the new file's end. "" or why not.
  std::string append(const void* data, size_t length);
  // Syncs the new file and puts it in place of `path` in one step. "" or
  // why not (the new file is then gone and `path` as it was).
  std::string finish();
  // Removes the new file.
  void give_up();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kalvoio::engine
