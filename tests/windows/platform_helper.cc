// A second process for the tests of the platform layer and of the DLL:
//   platform_helper byte PATH OFFSET shared|exclusive
//       takes a one-byte lock at OFFSET on its own handle of PATH (created
//       when missing) and prints "held" (or "busy" when it cannot)
//   platform_helper record PATH RECORD_LENGTH KEY_LENGTH KEY
//       opens the indexed file PATH (one prime key at offset 0) for input
//       and output, reads the record KEY with a lock and prints "locked"
//       (or the status it got instead)
// Then it waits until its standard input closes, and ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "engine/platform.h"

using namespace kalvoio::engine;

namespace {

void wait_for_stdin_to_close() {
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

int hold_byte(const char* path, uint64_t offset, bool exclusive) {
  platform::Err err;
  platform::Handle h = platform::open_file(path, true, true, &err);
  if (h == platform::kInvalidHandle) {
    std::printf("open failed\n");
    return 1;
  }
  bool held = platform::try_lock(
      h, offset, 1,
      exclusive ? platform::LockKind::kExclusive : platform::LockKind::kShared);
  std::printf(held ? "held\n" : "busy\n");
  std::fflush(stdout);
  wait_for_stdin_to_close();
  platform::close_file(h);
  return 0;
}

int hold_record(const char* path, uint32_t record_length, uint16_t key_length,
                const char* key) {
  FileDef def;
  def.record_length = record_length;
  def.key_count = 1;
  def.keys[0] = {0, key_length, false};
  def.lock_mode = LockMode::kManual;
  def.path_area = path;
  def.path_area_length = std::strlen(path);
  File f;
  Status s = f.open(def, OpenMode::kInputOutput);
  std::string record(record_length, ' ');
  if (s.ok()) {
    std::memcpy(record.data(), key,
                std::min<size_t>(std::strlen(key), key_length));
    s = f.read(0, record.data(), true);
  }
  if (s.ok()) {
    std::printf("locked\n");
  } else {
    std::printf("status %s\n", kalvoio::engine::to_string(s).c_str());
  }
  std::fflush(stdout);
  wait_for_stdin_to_close();
  f.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "byte") == 0)
    return hold_byte(argv[2], std::strtoull(argv[3], nullptr, 10),
                     std::strcmp(argv[4], "exclusive") == 0);
  if (argc == 6 && std::strcmp(argv[1], "record") == 0)
    return hold_record(argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                       static_cast<uint16_t>(std::atoi(argv[4])), argv[5]);
  std::fprintf(stderr,
               "usage: %s byte PATH OFFSET shared|exclusive\n"
               "       %s record PATH RECORD_LENGTH KEY_LENGTH KEY\n",
               argv[0], argv[0]);
  return 2;
}
