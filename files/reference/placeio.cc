// PLACEIO: the place-of-service file PLACE.DAT, 120-byte records under a
// 4-character place key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kPlaceio{
    .entry = "PLACEIO",
    .file = {.logical_name = "PLACE-FILE",
             .record_length = 120,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 4}}},
    .caller_record_length = 120,
};

}  // namespace

KALVOIO_ENTRY(PLACEIO, kPlaceio)
