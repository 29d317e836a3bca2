// The engine's own state of one open of a file definition, and the
// helpers its storages share. Private to the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/file.h"
#include "engine/platform.h"
#include "engine/platform_status.h"
#include "engine/storage.h"
#include "engine/store_key.h"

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

class FileImpl {
 public:
  FileDef def{};
  char path[kMaxPathLength + 1] = {};
  OpenMode mode = OpenMode::kClosed;
  bool indexed = false;  // indexed storage (also a view of one)
  bool retry = false;
  bool for_copy = false;  // set_for_copy()
  bool locks_held = false;
  bool snapshot_held = false;  // hold_snapshot(): reads look at no lock
  // The record this open locked last; while locks_held it is still locked
  // by this open, so no other open can hold its lock.
  uint64_t last_locked = 0;
  std::unique_ptr<StorageFile> store;
  // The storage applies a change's lock test inside the change
  // (StorageCapabilities::changes_at_once).
  bool changes_at_once = false;
  // A read previous from a record read is one seek of the storage
  // (StorageCapabilities::seeks_below).
  bool seeks_below = false;

  int key_of_reference = 0;
  Position position = Position::kBeforeFirst;
  uint8_t pos_key[kMaxStoreKey] = {};
  size_t pos_key_length = 0;

  // Every open, for the process-wide commit.
  FileImpl* prev_open = nullptr;
  FileImpl* next_open = nullptr;
};

// The path in a path area (FileDef): it ends where trailing spaces (or
// NULs) begin. "35" for an empty or overlong one, 9/074 for one with a NUL
// inside. `out` holds kMaxPathLength + 1 characters.
Status path_from_area(const char* area, size_t length, char* out);

// Is the definition one the engine can keep (lengths, keys within the
// record, no duplicates on the prime key)?
bool valid_definition(const FileDef& d);

// The order of storage keys: unsigned bytes, a shorter key before a longer
// one it begins.
inline int compare_keys(const void* a, size_t an, const void* b, size_t bn) {
  int c = std::memcmp(a, b, an < bn ? an : bn);
  if (c != 0) return c;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

}  // namespace kalvoio::engine
