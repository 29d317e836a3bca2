// CLAIMIO: the claim file CLAIM.DAT, 384-byte claims under a 14-character
// claim key, also reached through an 8-character alternate key that many
// claims share.
//
// "17" opens the archive claim file ARCLAIM.DAT, which lies beside the
// claim file in the caller's data directory, through the claim file's own
// definition, for input: archived claims have the claim layout and keys.
// The archive's open state is the entry's second position (578). While it
// reads "I" the reads work on the archive as it is; "40", "50" and "60"
// first try their implicit open, which the engine refuses ("41"), and then
// meet a file open for input as on any such file; "90" closes the archive
// and sets 578 back to "C".
#include "io/entry.h"

namespace {

using kalvoio::engine::OpenMode;
using kalvoio::io::kClosed;
using kalvoio::io::kMain;
using kalvoio::io::kOpenInput;
using kalvoio::io::Module;

// "17": the claim file is closed first if it is open (as "90" closes it);
// then, unless the archive is open already ("014"), the definition is
// opened for input under the archive's path.
void open_archive(Module& m) {
  if (m.state(0) != kClosed) m.close();
  m.compose_path(m.control().data_dir(), m.row().second_physical_name);
  m.open(OpenMode::kInput, kOpenInput, kMain, 1);
}

// "31" reads only when the implicit open, if any, left the status at "00":
// an open that the engine answered with a status the open-failure mapping
// leaves alone ("41") is reported as it is, with no read.
void read_next(Module& m) {
  m.implicit_open_for_reading();
  if (!m.ok() || !m.control().file_status_is_00()) return;
  m.read_next();  // the file is open now: no second open
}

constexpr kalvoio::io::EntryDef kClaimio{
    .entry = "CLAIMIO",
    .file = {.logical_name = "CLAIM-FILE",
             .record_length = 384,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 14},
                      {.offset = 342, .length = 8, .duplicates = true}}},
    .caller_record_length = 384,
    .input_under_second_state = true,
    .overrides = {{17, open_archive}, {31, read_next}},
};

}  // namespace

KALVOIO_ENTRY(CLAIMIO, kClaimio)
