// NAMEIO: the names file NAMES.DAT, 68-byte records under a 24-character
// name key, with two 10-character keys that may repeat ("21" and "22"
// position on them). Every read next ends with the engine's commit, which
// releases every record lock the process holds on any file; it runs also
// when the implicit open failed, and its status is not reported.
#include "io/entry.h"

namespace {

using kalvoio::io::Module;

void read_next_and_commit(Module& m) {
  m.run_template(31);
  kalvoio::engine::File::commit();
}

constexpr kalvoio::io::EntryDef kNameio{
    .entry = "NAMEIO",
    .file = {.logical_name = "NAMES-FILE",
             .record_length = 68,
             .key_count = 3,
             .keys = {{.offset = 0, .length = 24},
                      {.offset = 24, .length = 10, .duplicates = true},
                      {.offset = 34, .length = 10, .duplicates = true}}},
    .caller_record_length = 68,
    .overrides = {{31, read_next_and_commit}},
};

}  // namespace

KALVOIO_ENTRY(NAMEIO, kNameio)
