// Reads one record of an indexed file for the tests of another process, to
// show what a file holds beyond what an entry returns:
//   reference_record_reader PATH RECORD_LENGTH KEYS KEY
// KEYS as for io_lock_holder (offset:length:duplicates, joined by commas,
// prime key first). Opens the file for input with manual locking, reads
// the record whose prime key is KEY and writes its RECORD_LENGTH bytes to
// standard output, or "status XX" when the open or the read fails.
#include <cstdio>
#include <string>

#include "engine/file.h"
#include "helper_file_args.h"

using namespace kalvoio::engine;

int main(int argc, char** argv) {
  kalvoio::testing::HelperFileArgs a;
  if (!kalvoio::testing::parse_helper_file_args(argc, argv, a)) return 2;
  File f;
  std::string record;
  Status s = a.open_and_read(f, OpenMode::kInput, false, &record);
  if (s.ok()) {
    std::fwrite(record.data(), 1, record.size(), stdout);
  } else {
    std::printf("status %c%c\n", s.code[0], s.is_class9() ? '/' : s.code[1]);
  }
  f.close();
  return 0;
}
