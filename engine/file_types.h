// The types that the engine and its storages both speak (storage.h below,
// file.h, maintenance.h and backup.h above): file definitions, whole-file
// moves, rebuild reports, the files of a directory, who has a file open,
// and the names of a data file's companions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/status.h"

namespace kalvoio::engine {

enum class Organisation : uint8_t { kIndexed, kRecordSequential };
enum class LockMode : uint8_t { kNone, kManual };
enum class OpenMode : uint8_t { kClosed, kInput, kInputOutput, kOutput };

inline constexpr int kMaxKeys = 8;  // prime key + 7 alternate keys
inline constexpr size_t kMaxKeyLength = 255;
inline constexpr size_t kMaxRecordLength = 65535;
inline constexpr size_t kMaxPathLength = 1024;

struct KeyDef {
  uint16_t offset = 0;
  uint16_t length = 0;
  bool duplicates = false;  // never for key 0
};

// What a caller passes to open a file.
struct FileDef {
  Organisation organisation = Organisation::kIndexed;
  // Indexed: the fixed record length. Record sequential: the record length
  // of the view (the maximum; a read reports the length it delivered).
  uint32_t record_length = 0;
  uint8_t key_count = 0;  // indexed only; key 0 is the prime key
  KeyDef keys[kMaxKeys] = {};
  LockMode lock_mode = LockMode::kManual;
  bool retry_on_lock = false;
  // The path: a fixed-length area whose path ends where trailing spaces
  // begin (a path never holds spaces of its own in this system).
  const char* path_area = nullptr;
  size_t path_area_length = 0;
};

// One record of a whole-file move between storages (a copy, a backup from
// a server, a restore onto one): the record with its identity and its
// place among the duplicates of each alternate key that has duplicates
// (places[k]; 0 for the prime key and for keys without duplicates, whose
// order the value alone gives).
struct BulkRecord {
  uint64_t identity = 0;
  uint64_t places[kMaxKeys] = {};
  const char* record = nullptr;  // valid during the call that gives it
};
// Takes one exported record; a status other than "00" stops the export.
using BulkExport = Status (*)(void* ctx, const BulkRecord& record);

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

enum class DataKind : uint8_t {
  kIndexed,     // a file of this engine with its stored definition
  kSequential,  // a record-sequential file known by name
  kOther,       // any other file: copied as it is, not checked
};

// One file of a directory, as an operation found it.
struct DirectoryFile {
  std::string name;
  DataKind kind = DataKind::kOther;
  uint32_t record_length = 0;  // indexed: stored; sequential: from the names
  uint8_t key_count = 0;       // indexed only
  uint64_t records = 0;        // indexed and sequential
  uint64_t bytes = 0;          // size of the file (of the copy, for a backup)
  std::vector<std::string> faults;  // empty when sound
};

// One open of a file by a process, as its storage can tell (kalvoio who).
struct FileUser {
  uint32_t pid = 0;     // the process that has it open
  std::string program;  // that process's program
  int64_t started = 0;  // the process's start, seconds since the epoch
  std::string mode;     // how it has the file open, in words
  std::vector<std::string> locked;  // prime keys of the records it locks
};
// The companion files that a storage with companion_files keeps beside a
// data file are named by the data file's path followed by one of these.
inline constexpr char kLockCompanion[] = "-lock";
inline constexpr char kHintCompanion[] = "-hint";
inline std::string companion_path(const std::string& path,
                                  const char* companion) {
  return path + companion;
}
// The same into `out` (of `size` bytes, room for a path of kMaxPathLength
// and the companion), without allocating.
inline void companion_path(char* out, size_t size, const char* path,
                           const char* companion) {
  std::snprintf(out, size, "%s%s", path, companion);
}

// A record-sequential data file known by its name in the directory.
struct SequentialName {
  std::string name;  // e.g. "CUSTOMER.DAT"
  uint32_t record_length = 0;
};

}  // namespace kalvoio::engine
