// APPATIO: the appointment file APPAT.DAT, 102-byte records under a
// 20-character prime key, with two alternate keys that allow duplicates
// (positions 21-30 and 31-38), positioned on by "21" and "22".
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kAppatio{
    .entry = "APPATIO",
    .file = {.logical_name = "APPT-PAT-FILE",
             .record_length = 102,
             .key_count = 3,
             .keys = {{.offset = 0, .length = 20},
                      {.offset = 20, .length = 10, .duplicates = true},
                      {.offset = 30, .length = 8, .duplicates = true}}},
    .caller_record_length = 102,
};

}  // namespace

KALVOIO_ENTRY(APPATIO, kAppatio)
