// REFDRIO: the referring-doctor file REFERDR.DAT, 182-byte records under a
// 4-character doctor key.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kRefdrio{
    .entry = "REFDRIO",
    .file = {.logical_name = "REFER-DR-FILE",
             .record_length = 182,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 4}}},
    .caller_record_length = 182,
};

}  // namespace

KALVOIO_ENTRY(REFDRIO, kRefdrio)
