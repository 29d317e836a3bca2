// APSUMIO: the appointment summary file APSUM.DAT, 2848-byte records under a
// 12-character key, with an alternate key at positions 17-32 (duplicates
// allowed). The caller's record is the first 2648 bytes: a write or rewrite
// stores the last 200 as spaces, a read returns only the first 2648. With
// its 24-character path area a data directory of more than 15 characters
// leaves no room for the whole name, and such a path is never opened.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kApsumio{
    .entry = "APSUMIO",
    .file = {.logical_name = "APPT-SUM-FILE",
             .record_length = 2848,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 12},
                      {.offset = 16, .length = 16, .duplicates = true}}},
    .caller_record_length = 2648,
};

}  // namespace

KALVOIO_ENTRY(APSUMIO, kApsumio)
