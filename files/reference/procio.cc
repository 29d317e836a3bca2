// PROCIO: the procedure file PROC.DAT, 132-byte records under a 9-character
// procedure key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kProcio{
    .entry = "PROCIO",
    .file = {.logical_name = "PROC-FILE",
             .record_length = 132,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 9}}},
    .caller_record_length = 132,
};

}  // namespace

KALVOIO_ENTRY(PROCIO, kProcio)
