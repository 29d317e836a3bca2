// INSEXTIO: the insurance extension file INSEXT.DAT, 400-byte records under
// the 4-character insurance company key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kInsextio{
    .entry = "INSEXTIO",
    .file = {.logical_name = "INS-EXT-FILE",
             .record_length = 400,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 4}}},
    .caller_record_length = 400,
};

}  // namespace

KALVOIO_ENTRY(INSEXTIO, kInsextio)
