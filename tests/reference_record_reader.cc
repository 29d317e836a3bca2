// Reads one record of an indexed file for the tests of another process, to
// show what a file holds beyond what an entry returns:
//   reference_record_reader PATH RECORD_LENGTH KEYS KEY
// KEYS as for io_lock_holder (offset:length:duplicates, joined by commas,
// prime key first). Opens the file for input with manual locking, reads
// the record whose prime key is KEY and writes its RECORD_LENGTH bytes to
// standard output, or "status XX" when the open or the read fails.
#include <algorithm>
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
  Status s = f.open(def, OpenMode::kInput);
  std::string record(def.record_length, ' ');
  if (s.ok()) {
    std::memcpy(record.data() + def.keys[0].offset, argv[4],
                std::min<size_t>(std::strlen(argv[4]), def.keys[0].length));
    s = f.read(0, record.data());
  }
  if (s.ok()) {
    std::fwrite(record.data(), 1, record.size(), stdout);
  } else {
    std::printf("status %c%c\n", s.code[0], s.is_class9() ? '/' : s.code[1]);
  }
  f.close();
  return 0;
}
