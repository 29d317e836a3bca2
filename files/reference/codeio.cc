// CODEIO: the codes file CODES.DAT, 50-byte records under a 2-character
// code.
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
