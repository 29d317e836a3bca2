// DEBITIO: the debit file DEBIT.DAT, 172-byte debits under a 16-character
// key, with alternate keys 1 (positions 121-128) and 2 (111-118), both with
// duplicates. "13" opens the second record view DEBITS-FILE, which "31"
// reads in file order while the state is "S"; "90" in that state closes
// the view.
//
// "14" is a second open for input recorded in the entry's second position
// (579): the debit file is closed first if it is open (position 543 "C"),
// then opened for input, and 579 becomes "I". While 579 reads "I" the reads
// work on that open file; "40", "50" and "60" first try their implicit open
// for input and output, which the engine refuses ("41": IO-STATUS-EXT is
// blanked, the state stays "C"), and then meet a file open for input as on
// any such file; "90" closes it and sets 579 back to "C".
#include "io/entry.h"

namespace {

using kalvoio::engine::OpenMode;
using kalvoio::io::kClosed;
using kalvoio::io::kOpenInput;
using kalvoio::io::Module;

void second_open_for_input(Module& m) {
  if (m.state(0) != kClosed) m.close();
  // Position 579 is not looked at: a file that "14" opened already is
  // refused by the engine ("41").
  if (m.engine_open(OpenMode::kInput) == kalvoio::engine::kOk) {
    m.set_state(kOpenInput, 1);
  } else {
    kalvoio::io::map_open_failure(m.control());
  }
}

constexpr kalvoio::io::EntryDef kDebitio{
    .entry = "DEBITIO",
    .file = {.logical_name = "DEBIT-FILE",
             .record_length = 172,
             .key_count = 3,
             .keys = {{.offset = 0, .length = 16},
                      {.offset = 120, .length = 8, .duplicates = true},
                      {.offset = 110, .length = 8, .duplicates = true}}},
    .view = {.logical_name = "DEBITS-FILE",
             .organisation = kalvoio::engine::Organisation::kRecordSequential,
             .record_length = 160},
    .caller_record_length = 172,
    .input_under_second_state = true,
    .overrides = {{14, second_open_for_input}},
};

}  // namespace

KALVOIO_ENTRY(DEBITIO, kDebitio)
