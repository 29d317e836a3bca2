// ACCTIO: the account file ACCT.DAT, 308-byte records under a 12-character
// account key, with a second record view over the same data file: a
// record-sequential definition of 300-byte records that "13" opens for
// input and "31" reads from the first record to the last while the state
// is "S", each delivered with positions 301-308 set to spaces.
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
