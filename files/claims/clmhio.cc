// CLMHIO: the claim hold file CLAIMHLD.DAT, 26-byte records under an
// 18-character key. Opened with lock mode none, so while it is open for
// input and output no other process has it.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kClmhio{
    .entry = "CLMHIO",
    .file = {.logical_name = "CLAIM-HOLD-FILE",
             .record_length = 26,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 18}}},
    .caller_record_length = 26,
};

}  // namespace

KALVOIO_ENTRY(CLMHIO, kClmhio)
