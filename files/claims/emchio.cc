// EMCHIO: the EMC hold file EMCHOLD.DAT, 48-byte records under a
// 42-character key. Opened with lock mode none, like the claim hold file.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kEmchio{
    .entry = "EMCHIO",
    .file = {.logical_name = "EMC-HOLD-FILE",
             .record_length = 48,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 42}}},
    .caller_record_length = 48,
};

}  // namespace

KALVOIO_ENTRY(EMCHIO, kEmchio)
