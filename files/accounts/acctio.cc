// ACCTIO: the account file ACCT.DAT, 308-byte records under a 12-character
// account key, with a second record view over the same data file: a
// record-sequential definition of 300-byte records that "13" opens for
// input (state "S") and "31" reads from the first record to the last while
// the state is "S", each delivered with positions 301-308 set to spaces.
// The view, its "13", its reads and its close in state "S" (which closes
// the view and sets "C"), and the retry-on-lock flag of "30" and of "31" on
// the account file are the template's, driven by its row of the module
// table.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kAcctio{
    .entry = "ACCTIO",
    .file = {.logical_name = "ACCT-FILE",
             .record_length = 308,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 12}}},
    .view = {.logical_name = "ACCTS-FILE",
             .organisation = kalvoio::engine::Organisation::kRecordSequential,
             .record_length = 300},
    .caller_record_length = 308,
};

}  // namespace

KALVOIO_ENTRY(ACCTIO, kAcctio)
