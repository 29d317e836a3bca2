// Internal state of one open of a file definition.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "engine/env.h"
#include "engine/file.h"
#include "engine/lmdb/layout.h"
#include "engine/platform.h"

namespace kalvoio::engine {

// Where the next read next / read previous goes, in the order of the key
// of reference. The key kept is the full storage key of that order (for
// alternate keys with duplicates it includes the record's place).
enum class Position : uint8_t {
  kUndefined,    // after a failed start or keyed read: "46"
  kBeforeFirst,  // after open
  kAt,           // after start: the next read returns the record at `key`
  kOn,           // after a read: the next read moves past `key`
  kPastEnd,      // after "10" on read next
  kPastBegin,    // after "10" on read previous
};

enum class Backing : uint8_t { kNone, kIndexed, kPlain };

class FileImpl {
 public:
  FileDef def{};
  char path[kMaxPathLength + 1] = {};
  OpenMode mode = OpenMode::kClosed;
  Backing backing = Backing::kNone;
  bool retry = false;
  bool locks_held = false;
  // The record this open locked last; while locks_held it is still locked
  // by this open, so no other open can hold its lock.
  uint64_t last_locked = 0;
  bool announced = false;  // counted in the file's lock hint
  // Handle on which this open's sharing and record locks live: its own
  // open of the data file (indexed) or of the companion lock file (plain).
  platform::Handle lock_handle = platform::kInvalidHandle;

  // Indexed backing.
  Env* env = nullptr;
  MDB_txn* rtxn = nullptr;
  MDB_cursor* cursors[kMaxKeys] = {};
  uint32_t header_length = 0;  // identity + duplicate places, per record
  int key_of_reference = 0;
  Position position = Position::kBeforeFirst;
  uint8_t pos_key[layout::kMaxStoreKey] = {};
  size_t pos_key_length = 0;
  uint8_t scratch[layout::kMaxStoreKey] = {};

  // Plain record-sequential backing.
  platform::Handle data_handle = platform::kInvalidHandle;
  uint64_t seq_offset = 0;  // next record's byte offset
  // A write of this output open failed: the new file is abandoned at close
  // and the old content stays, with the failure's status.
  Status seq_failure = kOk;
  char temp_path[kMaxPathLength + 32] = {};

  // Every open, for the process-wide commit.
  FileImpl* prev_open = nullptr;
  FileImpl* next_open = nullptr;
};

// Sharing between opens, on the open's lock handle.
Status acquire_sharing(platform::Handle h, OpenMode mode, LockMode lm);
void release_sharing(platform::Handle h);

// The status of an operating-system failure (every platform error maps
// here, in one place).
Status status_from_platform(platform::Err err);

// The path in a path area (FileDef): it ends where trailing spaces (or
// NULs) begin. "35" for an empty or overlong one, 9/074 for one with a NUL
// inside. `out` holds kMaxPathLength + 1 characters.
Status path_from_area(const char* area, size_t length, char* out);

// Does the file at `path` begin like an LMDB data file? false also when it
// cannot be read; then *failure (optional) says why (otherwise "00").
bool looks_like_lmdb(const char* path, Status* failure = nullptr);

// Plain record-sequential files (seqfile.cc).
Status seq_open(FileImpl* f, OpenMode mode);
Status seq_close(FileImpl* f);
Status seq_read_next(FileImpl* f, char* record, uint32_t* length_read);
Status seq_write(FileImpl* f, const char* record);

}  // namespace kalvoio::engine
