// STMTHIO: the statement history file STMTHIST.DAT, 246-byte records under
// an 8-character key and a 20-character alternate key (positions 9-28, with
// duplicates) that "21" positions on.
#include "io/entry.h"

namespace {

constexpr kalvoio::io::EntryDef kStmthio{
    .entry = "STMTHIO",
    .file = {.logical_name = "STMT-HIST-FILE",
             .record_length = 246,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 8},
                      {.offset = 8, .length = 20, .duplicates = true}}},
    .caller_record_length = 246,
};

}  // namespace

KALVOIO_ENTRY(STMTHIO, kStmthio)
