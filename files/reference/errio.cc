// ERRIO: the error-message file ERRORS.DAT, 58-byte records under a
// 3-character message key. Its create closes the file whatever the open
// returned and reports the close.
#include "io/entry.h"

namespace {

using kalvoio::engine::OpenMode;
using kalvoio::engine::Status;
using kalvoio::io::Module;

// "15": the open for output and then the close, whatever the open gave;
// the close's status is the outcome, through the end-of-call mapping (no
// open-failure mapping), and the letter stays "C". A close that succeeds
// after a failed open has closed an open that was there before the call
// (the caller had put "C" back while the file was open: "41"); reporting
// that close would call a create that never happened a success, so the
// open's status is reported instead.
void create_then_close(Module& m) {
  if (m.state() != kalvoio::io::kClosed) {
    m.set_return_code(kalvoio::io::kRcAlreadyOpen);
    return;
  }
  Status opened = m.engine_open(OpenMode::kOutput);
  Status closed = m.file().close();
  m.set_status(opened != kalvoio::engine::kOk && closed.is_class0() ? opened
                                                                    : closed);
}

constexpr kalvoio::io::EntryDef kErrio{
    .entry = "ERRIO",
    .file = {.logical_name = "ERROR-FILE",
             .record_length = 58,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 3}}},
    .caller_record_length = 58,
    .overrides = {{15, create_then_close}},
};

}  // namespace

KALVOIO_ENTRY(ERRIO, kErrio)
