// File status of an engine operation: the two-character status of indexed
// and sequential files, with class 9 carrying one binary error number.
#pragma once

#include <cstdint>

namespace kalvoio::engine {

// Error numbers that follow a "9" in a class-9 status.
enum ErrorNumber : uint8_t {
  kErrFileShared = 65,     // open refused: another open holds the file
  kErrRecordLocked = 68,   // record locked by another open
  kErrNotEngineFile = 71,  // the file is not a file of this engine
  kErrDamaged = 72,        // the file is truncated or damaged
  kErrDiskFull = 73,       // no room left on the disk (or in the map)
  kErrPathCutShort = 74,   // the path did not fit its area, or holds a NUL
  kErrResource = 75,       // the storage could not get a resource it needs
  kErrIo = 76,             // an operating-system I/O error
  // A companion file of the data file (its lock file or lock hint) is a
  // link, or was removed or replaced while another process has the file
  // open: this open would not share the others' locks, so it is refused.
  kErrCompanion = 77,
};

struct Status {
  char code[2];

  constexpr char cls() const { return code[0]; }
  constexpr bool ok() const { return code[0] == '0'; }  // class 0
  constexpr bool operator==(const Status& o) const {
    return code[0] == o.code[0] && code[1] == o.code[1];
  }
  constexpr bool operator!=(const Status& o) const { return !(*this == o); }
  constexpr bool is_class9() const { return code[0] == '9'; }
  constexpr uint8_t error_number() const {
    return static_cast<uint8_t>(code[1]);
  }

  static constexpr Status make(char a, char b) { return Status{{a, b}}; }
  static constexpr Status class9(uint8_t n) {
    return Status{{'9', static_cast<char>(n)}};
  }
};

// The statuses the engine returns.
inline constexpr Status kOk = Status::make('0', '0');
inline constexpr Status kDuplicateAlt = Status::make('0', '2');
inline constexpr Status kOptionalMissing = Status::make('0', '5');
inline constexpr Status kAtEnd = Status::make('1', '0');
inline constexpr Status kSequenceError = Status::make('2', '1');
inline constexpr Status kDuplicateKey = Status::make('2', '2');
inline constexpr Status kNotFound = Status::make('2', '3');
inline constexpr Status kBoundary = Status::make('2', '4');
inline constexpr Status kPermanentError = Status::make('3', '0');
inline constexpr Status kFileNotFound = Status::make('3', '5');
inline constexpr Status kOpenModeRefused = Status::make('3', '7');
inline constexpr Status kAttributeConflict = Status::make('3', '9');
inline constexpr Status kAlreadyOpen = Status::make('4', '1');
inline constexpr Status kNotOpen = Status::make('4', '2');
inline constexpr Status kNoValidPosition = Status::make('4', '6');
inline constexpr Status kReadNotAllowed = Status::make('4', '7');
inline constexpr Status kWriteNotAllowed = Status::make('4', '8');
inline constexpr Status kUpdateNotAllowed = Status::make('4', '9');
inline constexpr Status kRecordLocked = Status::class9(kErrRecordLocked);
inline constexpr Status kFileShared = Status::class9(kErrFileShared);

}  // namespace kalvoio::engine
