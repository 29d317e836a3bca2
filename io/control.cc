/*
 * Turns the engine's file status into the caller's return code, in place in the control block. A
 * code set after a failed open keeps the end-of-call mapping from running on the same status. That
 * matters because the class-9 rewriting destroys the binary error byte.
 */
#include "io/control.h"

namespace kalvoio::io {

void rewrite_class9(Control& c) {
  char* b = c.block();
  // Taken as unsigned, and before the slash overwrites it: byte 200 gives "200", where a signed
  // char would be negative.
  auto n = static_cast<uint8_t>(b[kFileStatusOffset + 1]);
  b[kStatusExtOffset] = static_cast<char>('0' + n / 100);
  b[kStatusExtOffset + 1] = static_cast<char>('0' + n / 10 % 10);
  b[kStatusExtOffset + 2] = static_cast<char>('0' + n % 10);
  b[kFileStatusOffset + 1] = '/';
}

void map_open_failure(Control& c) {
  c.blank_status_ext();
  Status s = c.file_status();
  if (s == engine::kFileNotFound || s == engine::kOptionalMissing) {
    c.set_return_code(kRcNotAvailable);
  } else if (s.is_class9()) {
    c.set_return_code(kRcOpenFailed);
    // "91" has no row of its own here: its '1' is byte 49, so IO-STATUS-EXT becomes "049".
    rewrite_class9(c);
  }
}

void map_status(Control& c) {
  c.blank_status_ext();
  Status s = c.file_status();
  // "91" is compared as the two characters it is; a class-9 status whose
  // error number happens to be the byte '1' is mapped here in the same way.
  struct Row {
    Status status;
    ReturnCode rc;
  };
  static constexpr Row kTable[] = {
      {engine::kAtEnd, kRcEndOfFile},
      {engine::kSequenceError, kRcStatus21},
      {engine::kDuplicateKey, kRcStatus22},
      {engine::kNotFound, kRcStatus23},
      {engine::kBoundary, kRcStatus24},
      {engine::kPermanentError, kRcStatus30},
      {engine::kAlreadyOpen, kRcOpenFailed},
      {Status::make('9', '1'), kRcStatus91},
      {engine::kDuplicateAlt, kRcSuccess},
  };
  for (const Row& r : kTable) {
    if (s == r.status) {
      c.set_return_code(r.rc);
      return;
    }
  }
  if (s.is_class9()) {
    c.set_return_code(kRcEngineError);
    rewrite_class9(c);
    return;
  }
  // "00" would also end here, so the caller has to rule it out first.
  c.set_return_code(kRcOtherFailure);
}

}  // namespace kalvoio::io
