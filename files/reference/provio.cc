// PROVIO: the provider file PROVIDER.DAT, 400-byte records under a
// 2-character provider key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kProvio{
    .entry = "PROVIO",
    .file = {.logical_name = "PROV-FILE",
             .record_length = 400,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 2}}},
    .caller_record_length = 400,
};

}  // namespace

KALVOIO_ENTRY(PROVIO, kProvio)
