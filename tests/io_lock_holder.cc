// Holds a record lock for the tests of another process:
//   io_lock_holder PATH RECORD_LENGTH KEYS KEY
// KEYS lists the file's keys as offset:length:duplicates (0 or 1), joined
// by commas, prime key first. Opens the indexed file for input and output
// with manual locking, reads the record whose prime key is KEY with a lock,
// prints "locked" (or the status it got instead) and exits when its
// standard input closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"

using namespace kalvoio::engine;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATH RECORD_LENGTH KEYS KEY\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  FileDef def;
  def.record_length = static_cast<uint32_t>(std::atoi(argv[2]));
  for (char* k = std::strtok(argv[3], ","); k && def.key_count < kMaxKeys;
       k = std::strtok(nullptr, ",")) {
    unsigned off = 0, len = 0, dup = 0;
    if (std::sscanf(k, "%u:%u:%u", &off, &len, &dup) != 3) return 2;
    def.keys[def.key_count++] = {static_cast<uint16_t>(off),
                                 static_cast<uint16_t>(len), dup != 0};
  }
  def.lock_mode = LockMode::kManual;
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  File f;
  Status s = f.open(def, OpenMode::kInputOutput);
  std::string record(def.record_length, ' ');
  if (s.ok()) {
    std::memcpy(record.data() + def.keys[0].offset, argv[4],
                std::min<size_t>(std::strlen(argv[4]), def.keys[0].length));
    s = f.read(0, record.data(), true);
  }
  if (s.ok()) {
    std::printf("locked\n");
  } else {
    if (s.is_class9()) {
      std::printf("status 9/%03d\n", s.error_number());
    } else {
      std::printf("status %c%c\n", s.code[0], s.code[1]);
    }
  }
  std::fflush(stdout);
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  f.close();
  return 0;
}
