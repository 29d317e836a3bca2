// PATIO: the patient file PAT.DAT, 284-byte records under a 10-character
// patient key, with a second 10-character key that may repeat ("21"
// positions on it).
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kPatio{
    .entry = "PATIO",
    .file = {.logical_name = "PAT-FILE",
             .record_length = 284,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 10},
                      {.offset = 10, .length = 10, .duplicates = true}}},
    .caller_record_length = 284,
};

}  // namespace

KALVOIO_ENTRY(PATIO, kPatio)
