// CRSPIO: the credit split file CRSPLIT.DAT, 28-byte records under a
// 20-character key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kCrspio{
    .entry = "CRSPIO",
    .file = {.logical_name = "CREDIT-SPLIT-FILE",
             .record_length = 28,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 20}}},
    .caller_record_length = 28,
};

}  // namespace

KALVOIO_ENTRY(CRSPIO, kCrspio)
