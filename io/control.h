// IO-CONTROL, the caller's control block, and the rules that turn an engine
// file status into a return code.
//
// The block is shared with separately built callers, so every offset here is
// binding. The library reads and writes only the fields named below and
// never a byte at or after kControlLength (616); the reserved areas between
// the fields pass through every call unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/status.h"

namespace kalvoio::io {

using engine::Status;

// 0-based offsets (the 1-based position minus one) and lengths.
inline constexpr size_t kReturnCodeOffset = 46;  // IO-RETURN-CODE, 47-49
inline constexpr size_t kReturnCodeLength = 3;
inline constexpr size_t kFileStatusOffset = 52;  // IO-FILE-STATUS, 53-54
inline constexpr size_t kFileStatusLength = 2;
inline constexpr size_t kStatusExtOffset = 54;  // IO-STATUS-EXT, 55-57
inline constexpr size_t kStatusExtLength = 3;
inline constexpr size_t kFunctionOffset = 70;  // IO-FUNCTION, 71-72
inline constexpr size_t kFunctionLength = 2;
inline constexpr size_t kFilePathOffset = 72;  // IO-FILE-PATH, 73-96
inline constexpr size_t kFilePathLength = 24;
inline constexpr size_t kDataDirOffset = 320;  // IO-DATA-DIR, 321-356
inline constexpr size_t kDataDirLength = 36;
inline constexpr size_t kOpenTableOffset = 536;  // IO-OPEN-TABLE, 537-616
inline constexpr size_t kOpenTableLength = 80;
inline constexpr size_t kControlLength = 616;

// The first and last 1-based positions of IO-OPEN-TABLE.
inline constexpr int kFirstStatePosition = 537;
inline constexpr int kLastStatePosition = 616;

// Open-state letters.
inline constexpr char kClosed = 'C';
inline constexpr char kOpenInput = 'I';
inline constexpr char kOpenInputOutput = 'D';
inline constexpr char kViewOpen = 'S';
// Open for output: no entry sets it, but a caller's table may hold it, and
// a close that closes only what is open (ERRIO's) takes it for open.
inline constexpr char kOpenOutput = 'O';

// A three-digit return code.
struct ReturnCode {
  char digits[3];
  constexpr bool operator==(const ReturnCode& o) const {
    return digits[0] == o.digits[0] && digits[1] == o.digits[1] &&
           digits[2] == o.digits[2];
  }
};

inline constexpr ReturnCode kRcSuccess{{'0', '0', '0'}};
inline constexpr ReturnCode kRcNotAccepted{{'0', '0', '1'}};
inline constexpr ReturnCode kRcNotAvailable{{'0', '0', '2'}};
inline constexpr ReturnCode kRcStatus91{{'0', '0', '3'}};
inline constexpr ReturnCode kRcInvalidKey{{'0', '0', '4'}};
inline constexpr ReturnCode kRcStatus22{{'0', '0', '5'}};
inline constexpr ReturnCode kRcStatus21{{'0', '0', '6'}};
inline constexpr ReturnCode kRcStatus23{{'0', '0', '7'}};
inline constexpr ReturnCode kRcEndOfFile{{'0', '0', '8'}};
inline constexpr ReturnCode kRcStatus24{{'0', '0', '9'}};
inline constexpr ReturnCode kRcStatus30{{'0', '1', '0'}};
inline constexpr ReturnCode kRcAlreadyOpen{{'0', '1', '4'}};
inline constexpr ReturnCode kRcAlreadyClosed{{'0', '1', '5'}};
inline constexpr ReturnCode kRcOtherFailure{{'0', '1', '6'}};
inline constexpr ReturnCode kRcOpenFailed{{'0', '1', '8'}};
inline constexpr ReturnCode kRcEngineError{{'0', '1', '9'}};
inline constexpr ReturnCode kRcRefused{{'9', '0', '0'}};

// A view of the caller's control block. It holds only the pointer; every
// accessor reads or writes the caller's storage directly.
class Control {
 public:
  explicit Control(char* block) : b_(block) {}

  char* block() const { return b_; }

  bool return_code_is(const ReturnCode& rc) const {
    return std::memcmp(b_ + kReturnCodeOffset, rc.digits, 3) == 0;
  }
  bool ok() const { return return_code_is(kRcSuccess); }
  void set_return_code(const ReturnCode& rc) {
    std::memcpy(b_ + kReturnCodeOffset, rc.digits, 3);
  }

  // IO-FILE-STATUS as the engine gave it (a class-9 status keeps its binary
  // byte until the class-9 rewriting replaces it).
  Status file_status() const {
    return Status::make(b_[kFileStatusOffset], b_[kFileStatusOffset + 1]);
  }
  void set_file_status(Status s) {
    b_[kFileStatusOffset] = s.code[0];
    b_[kFileStatusOffset + 1] = s.code[1];
  }
  bool file_status_is_00() const {
    return b_[kFileStatusOffset] == '0' && b_[kFileStatusOffset + 1] == '0';
  }
  void clear_file_status() { set_file_status(engine::kOk); }
  void blank_status_ext() {
    std::memset(b_ + kStatusExtOffset, ' ', kStatusExtLength);
  }

  // The function code as a number 0-99, or -1 when IO-FUNCTION does not
  // hold two digits.
  int function() const {
    char a = b_[kFunctionOffset], b = b_[kFunctionOffset + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  }

  const char* data_dir() const { return b_ + kDataDirOffset; }
  void set_file_path(const char* path24) {
    std::memcpy(b_ + kFilePathOffset, path24, kFilePathLength);
  }

  // IO-OPEN-STATE at a 1-based position of IO-OPEN-TABLE (537-616).
  char state(int position) const { return b_[position - 1]; }
  void set_state(int position, char letter) { b_[position - 1] = letter; }

 private:
  char* b_;
};

// The class-9 rewriting: the error number goes into IO-STATUS-EXT as three
// decimal digits and the second character of IO-FILE-STATUS becomes "/".
void rewrite_class9(Control& c);

// Right after an explicit or implicit open whose status is not "00":
// IO-STATUS-EXT becomes spaces; "35" and "05" give "002"; any other class-9
// status gives "018" with the class-9 rewriting; anything else sets nothing,
// so that the end-of-call mapping reports it later.
void map_open_failure(Control& c);

// The status mapping itself, applied to IO-FILE-STATUS unconditionally:
// IO-STATUS-EXT becomes spaces, then the first match decides: "10" 008,
// "21" 006, "22" 005, "23" 007, "24" 009, "30" 010, "41" 018, "91" 003,
// "02" 000, any other class 9 019 with the class-9 rewriting, else 016.
void map_status(Control& c);

// The end-of-call mapping: map_status, but only while IO-RETURN-CODE is
// still "000" and IO-FILE-STATUS is not "00".
inline void map_end_of_call(Control& c) {
  if (c.ok() && !c.file_status_is_00()) map_status(c);
}

}  // namespace kalvoio::io
