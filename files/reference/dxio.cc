// DXIO: the diagnosis file DX.DAT, 60-byte records under an 8-character
// diagnosis key, with two alternate keys that allow duplicates: a 6-character
// code (key 1) and a 24-character description (key 2). "21" positions on
// the description; "33" reads by the code, and "31" then goes on in code
// order.
#include "io/entry.h"

namespace {

using kalvoio::io::Module;

constexpr kalvoio::io::EntryDef kDxio{
    .entry = "DXIO",
    .file = {.logical_name = "DX-FILE",
             .record_length = 60,
             .key_count = 3,
             .keys = {{.offset = 0, .length = 8},
                      {.offset = 8, .length = 6, .duplicates = true},
                      {.offset = 14, .length = 24, .duplicates = true}}},
    .caller_record_length = 60,
    .key_for_21 = 2,
    .overrides = {{33, [](Module& m) { m.read_key(1); }}},
};

}  // namespace

KALVOIO_ENTRY(DXIO, kDxio)
