// PATIIO: the patient insurance file PATINS.DAT, 160-byte records under a
// 12-character key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kPatiio{
    .entry = "PATIIO",
    .file = {.logical_name = "PAT-INS-FILE",
             .record_length = 160,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 12}}},
    .caller_record_length = 160,
};

}  // namespace

KALVOIO_ENTRY(PATIIO, kPatiio)
