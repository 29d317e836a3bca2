// CREDIO: the credit file CREDIT.DAT, 132-byte credits under a 16-character
// key, with two alternate keys (positions 17-32 and 87-94, duplicates
// allowed) that "21" and "22" position on. Its "10" opens the file for
// input and output, and so does every implicit open for reading. "13"
// opens the second record view CREDITS-FILE, which "31" reads in file
// order while the state is "S"; "90" in that state closes the view.
//
// The entry's second position (580) is only tested: the library never
// changes it. A caller that put anything but "C" there has "10", "11" and
// "13" (and the implicit opens, which run "10") perform the close of "90"
// before their own open: a credit file that is open is closed, one that is
// closed sets "015", and the open then goes ahead.
#include "io/entry.h"

namespace {

using kalvoio::engine::OpenMode;
using kalvoio::io::kClosed;
using kalvoio::io::kOpenInputOutput;
using kalvoio::io::kView;
using kalvoio::io::kViewOpen;
using kalvoio::io::Module;

void close_first_unless_580_closed(Module& m) {
  if (m.state(1) != kClosed) m.close();
}

void open_input_output(Module& m) {
  close_first_unless_580_closed(m);
  m.open(OpenMode::kInputOutput, kOpenInputOutput);
}

void open_view(Module& m) {
  close_first_unless_580_closed(m);
  m.open(OpenMode::kInput, kViewOpen, kView);
}

constexpr kalvoio::io::EntryDef kCredio{
    .entry = "CREDIO",
    .file = {.logical_name = "CREDIT-FILE",
             .record_length = 132,
             .key_count = 3,
             .keys = {{.offset = 0, .length = 16},
                      {.offset = 16, .length = 16, .duplicates = true},
                      {.offset = 86, .length = 8, .duplicates = true}}},
    .view = {.logical_name = "CREDITS-FILE",
             .organisation = kalvoio::engine::Organisation::kRecordSequential,
             .record_length = 124},
    .caller_record_length = 132,
    .overrides = {{10, open_input_output},
                  {11, open_input_output},
                  {13, open_view}},
};

}  // namespace

KALVOIO_ENTRY(CREDIO, kCredio)
