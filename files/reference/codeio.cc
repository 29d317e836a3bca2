// CODEIO: the codes file CODES.DAT, 50-byte records under a 2-character
// code. Its reads wait for a locked record and its rewrite takes the record
// lock; all of it is in its row of the module table and in the file
// definition below.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kCodeio{
    .entry = "CODEIO",
    .file = {.logical_name = "CODES-FILE",
             .record_length = 50,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 2}}},
    .caller_record_length = 50,
};

}  // namespace

KALVOIO_ENTRY(CODEIO, kCodeio)
