// File status of an engine operation: the two-character status of indexed
// and sequential files, with class 9 carrying one binary error number.
#pragma once

#include <cstdint>
#include <string>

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
  // A storage setting cannot be used: KALVOIO_STORAGE names no storage this
  // library has, or KALVOIO_NAME_ROOT is not an absolute path.
  kErrStorageSetting = 78,
  // The connection to the storage server was lost during the call (the
  // server restarted, the session was ended, the network failed) or could
  // not be made: the open's record locks are gone with it. The next call
  // connects again; a change of a record whose lock was lost, and every
  // call of an open that had the file to itself, answer this until the
  // record is locked again (the file is opened again).
  kErrStorageLost = 79,
  // The data file's directory is on a file system of another machine (a
  // network share): the local storage's map and locks do not reach across
  // machines, so two workstations there would corrupt the file. Refused.
  kErrRemoteFileSystem = 80,
  // The file is incomplete: a copy, backup or restore that made it was
  // interrupted before the file was whole and checked. Every open is
  // refused (but a copy's own); `kalvoio remove` removes it.
  kErrIncomplete = 81,
};

struct Status {
  char code[2];

  constexpr char cls() const { return code[0]; }
  // Class 0, successful completion: "00", and also "02" (a duplicate
  // alternate key value), "04" (a record of another length) and "05" (an
  // optional file not present). Compare with kOk for "00" itself.
  constexpr bool is_class0() const { return code[0] == '0'; }
  // The older name of is_class0(), still used by parts of the engine and the
  // tool; new code says is_class0().
  constexpr bool ok() const { return is_class0(); }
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
inline constexpr Status kLengthMismatch = Status::make('0', '4');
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

// A status as it is written for people: "00", "23", or "9/068" for class 9
// (the error number as three decimal digits).
inline std::string to_string(Status s) {
  if (!s.is_class9()) return std::string(s.code, 2);
  uint8_t n = s.error_number();
  const char text[5] = {'9', '/', static_cast<char>('0' + n / 100),
                        static_cast<char>('0' + n / 10 % 10),
                        static_cast<char>('0' + n % 10)};
  return std::string(text, 5);
}

// What each named status means, in a few words.
struct StatusMeaning {
  Status status;
  const char* text;
};
inline constexpr StatusMeaning kStatusMeanings[] = {
    {kOk, "success"},
    {kDuplicateAlt, "success, duplicate alternate key value"},
    {kLengthMismatch, "success, a record of another length"},
    {kOptionalMissing, "success, the optional file is not present"},
    {kAtEnd, "at end"},
    {kSequenceError, "key sequence error"},
    {kDuplicateKey, "duplicate key"},
    {kNotFound, "record not found"},
    {kBoundary, "boundary violation"},
    {kPermanentError,
     "a directory, not a regular file, no directory to make the file in, or an "
     "I/O failure"},
    {kFileNotFound, "the file does not exist"},
    {kOpenModeRefused, "no permission to open the file that way"},
    {kAttributeConflict, "the stored definition differs"},
    {kAlreadyOpen, "already open"},
    {kNotOpen, "not open"},
    {kNoValidPosition, "no valid next record"},
    {kReadNotAllowed, "not open for reading"},
    {kWriteNotAllowed, "not open for writing"},
    {kUpdateNotAllowed, "not open for input and output"},
};

// What each named class-9 error number means.
struct ErrorMeaning {
  ErrorNumber number;
  const char* text;
};
inline constexpr ErrorMeaning kErrorMeanings[] = {
    {kErrFileShared,
     "the file is in use: another open holds it in a way that excludes this "
     "one"},
    {kErrRecordLocked, "the record is locked by another open"},
    {kErrNotEngineFile, "not an indexed file of this engine"},
    {kErrDamaged, "the file is truncated or damaged"},
    {kErrDiskFull, "no room left on the disk"},
    {kErrPathCutShort, "the path is too long, or holds a NUL"},
    {kErrResource, "the storage ran out of a resource"},
    {kErrIo, "an I/O error"},
    {kErrCompanion,
     "a companion file (the lock file or lock hint) is a link, or was "
     "removed or replaced while the file is in use"},
    {kErrStorageSetting,
     "a storage setting cannot be used (KALVOIO_STORAGE names no storage "
     "this library has, or KALVOIO_NAME_ROOT is not an absolute path)"},
    {kErrStorageLost,
     "no connection to the storage server (lost, or never made): check the "
     "storage setting and the server (docs/deploying.md), then open the file "
     "again"},
    {kErrRemoteFileSystem,
     "the directory is on a network share, where the local storage does not "
     "work: keep the files on the practice's server"},
    {kErrIncomplete,
     "the file is incomplete, left by an interrupted copy; remove it with "
     "`kalvoio remove`"},
};

// The meaning of `s` from the tables above: "engine error" for a class-9
// number they do not name, "failed" for any other status they do not name.
constexpr const char* meaning(Status s) {
  if (s.is_class9()) {
    for (const ErrorMeaning& m : kErrorMeanings) {
      if (m.number == s.error_number()) return m.text;
    }
    return "engine error";
  }
  for (const StatusMeaning& m : kStatusMeanings) {
    if (m.status == s) return m.text;
  }
  return "failed";
}

}  // namespace kalvoio::engine
