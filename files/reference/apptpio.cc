// APPTPIO: the appointment file APPTPAT.DAT, 692-byte records under a
// 28-character appointment key. Its alternate key (positions 29-44, with
// duplicates) is not the caller's to fill: "40" and "50" build it from parts
// of the prime key in the caller's own record as they take the record for
// the write or rewrite, so the caller sees it after the call. A "40" or
// "50" that performs no write (its open failed) leaves the record as it
// was.
#include <cstring>

#include "io/entry.h"

namespace {

using kalvoio::io::Module;

// Key 1 from key 0, within the record: 29-32 from 11-14, 33-36 from
// 15-18, 37-38 from 23-24, 39 from 25, 41-44 from 19-22; position 40 keeps
// the caller's byte. Source and target never overlap.
void build_key_1(char* r) {
  std::memcpy(r + 28, r + 10, 4);
  std::memcpy(r + 32, r + 14, 4);
  std::memcpy(r + 36, r + 22, 2);
  r[38] = r[24];
  std::memcpy(r + 40, r + 18, 4);
}

constexpr kalvoio::io::EntryDef kApptpio{
    .entry = "APPTPIO",
    .file = {.logical_name = "APPT-PAT-FILE",
             .record_length = 692,
             .key_count = 2,
             .keys = {{.offset = 0, .length = 28},
                      {.offset = 28, .length = 16, .duplicates = true}}},
    .caller_record_length = 692,
    .on_take_record = [](Module& m) { build_key_1(m.caller_record()); },
};

}  // namespace

KALVOIO_ENTRY(APPTPIO, kApptpio)
