// ANOTIO: the account notes file ACCTNOTE.DAT, 116-byte records under a
// 20-character key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kAnotio{
    .entry = "ANOTIO",
    .file = {.logical_name = "ACCT-NOTE-FILE",
             .record_length = 116,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 20}}},
    .caller_record_length = 116,
};

}  // namespace

KALVOIO_ENTRY(ANOTIO, kAnotio)
