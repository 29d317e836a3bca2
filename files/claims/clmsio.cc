// CLMSIO: the claim suspense file CLMSUSP.DAT, 40-byte records under a
// 14-character key and an 8-character alternate key (positions 15-22, with
// duplicates) that "21" positions on.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kClmsio{
    .entry = "CLMSIO",
    .file = {.logical_name = "CLAIM-SUSP-FILE",
             .record_length = 40,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 14},
                      {.offset = 14, .length = 8, .duplicates = true}}},
    .caller_record_length = 40,
};

}  // namespace

KALVOIO_ENTRY(CLMSIO, kClmsio)
