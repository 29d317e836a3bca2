// ATYPIO: the account types file ACCTYPE.DAT, 150-byte records under a
// 2-character key. The caller's record is 152 characters: a read that
// delivers a record fills positions 151-152 with spaces, and writes and
// rewrites store only the first 150 (the template's padding between record
// lengths).
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kAtypio{
    .entry = "ATYPIO",
    .file = {.logical_name = "ACCT-TYPE-FILE",
             .record_length = 150,
             .key_count = 1,
             .keys = {{.offset = 0, .length = 2}}},
    .caller_record_length = 152,
};

}  // namespace

KALVOIO_ENTRY(ATYPIO, kAtypio)
