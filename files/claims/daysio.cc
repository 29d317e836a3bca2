// DAYSIO: the daily statistics file DAYSTAT.DAT, 50-byte records under a
// 26-character key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kDaysio{
    .entry = "DAYSIO",
    .file = {.logical_name = "DAY-STAT-FILE",
             .record_length = 50,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 26}}},
    .caller_record_length = 50,
};

}  // namespace

KALVOIO_ENTRY(DAYSIO, kDaysio)
