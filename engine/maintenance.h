// Maintenance of indexed files: the soundness of a stored definition, and
// the rebuild of a file into a fresh, compact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/file_types.h"
#include "engine/status.h"

namespace kalvoio::engine {

// Faults of a stored definition (as describe() reads it) that an open would
// only answer with "39": one line each, "definition: key 1 has length 0".
void definition_faults(const FileDef& d, std::vector<std::string>* out);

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
