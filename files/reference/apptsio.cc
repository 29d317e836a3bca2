// APPTSIO: the appointment summary file APPTSUM.DAT, 22436-byte records
// under a 12-character key, moved whole on every read, write and rewrite.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kApptsio{
    .entry = "APPTSIO",
    .file = {.logical_name = "APPT-SUM-FILE",
             .record_length = 22436,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 12}}},
    .caller_record_length = 22436,
};

}  // namespace

KALVOIO_ENTRY(APPTSIO, kApptsio)
