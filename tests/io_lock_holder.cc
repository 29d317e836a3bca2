// Holds a record lock for the tests of another process:
//   io_lock_holder PATH RECORD_LENGTH KEYS KEY
// KEYS lists the file's keys as offset:length:duplicates (0 or 1), joined
// by commas, prime key first. Opens the indexed file for input and output
// with manual locking, reads the record whose prime key is KEY with a lock,
// prints "locked" (or the status it got instead) and exits when its
// standard input closes.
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
  Status s = a.open_and_read(f, OpenMode::kInputOutput, true, &record);
  if (s.ok()) {
    std::printf("locked\n");
  } else {
    std::printf("status %s\n", kalvoio::engine::to_string(s).c_str());
  }
  std::fflush(stdout);
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  f.close();
  return 0;
}
