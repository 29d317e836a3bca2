// INSCIO: the insurance company file INSCOMP.DAT, 224-byte records under a
// 4-character company key. The entry follows the module template without
// departures.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kInscio{
    .entry = "INSCIO",
    .file = {.logical_name = "INS-COMPANY-FILE",
             .record_length = 224,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 4}}},
    .caller_record_length = 224,
};

}  // namespace

KALVOIO_ENTRY(INSCIO, kInscio)
