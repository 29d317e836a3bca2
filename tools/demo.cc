// A short walk through the engine: create an indexed file, write records,
// browse them by prime and alternate key, read one back.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/file.h"

using namespace kalvoio::engine;

namespace {

// The text sits in one static buffer that the next call overwrites, so each printf below calls
// this at most once.
const char* show(Status s) {
  static char buf[16];
  if (s.is_class9())
    std::snprintf(buf, sizeof buf, "9/%03u", s.error_number());
  else
    std::snprintf(buf, sizeof buf, "%c%c", s.code[0], s.code[1]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "demo-data";
  std::string path = dir + "/DEMO.DAT";
  char area[64];
  // The area is filled with spaces first, then the path is copied in without a terminator and cut
  // at 64 bytes. The default "demo-data/DEMO.DAT" takes 18 bytes and leaves 46 spaces.
  std::memset(area, ' ', sizeof area);
  std::memcpy(area, path.data(),
              path.size() < sizeof area ? path.size() : sizeof area);

  FileDef def;
  def.record_length = 40;
  def.key_count = 2;
  def.keys[0] = {0, 10, false};
  def.keys[1] = {10, 10, true};
  def.path_area = area;
  def.path_area_length = sizeof area;

  File f;
  std::printf("open output %s: %s\n", path.c_str(),
              show(f.open(def, OpenMode::kOutput)));
  const char* rows[][3] = {{"P000000003", "SMITH", "third patient"},
                           {"P000000001", "JONES", "first patient"},
                           {"P000000002", "SMITH", "second patient"}};
  for (auto& r : rows) {
    // The three padded columns add up to 10 + 10 + 20 = 40 bytes, the record length; byte 41 is
    // for the terminator snprintf adds.
    char rec[41];
    std::snprintf(rec, sizeof rec, "%-10s%-10s%-20s", r[0], r[1], r[2]);
    std::printf("write %.10s: %s\n", rec, show(f.write(rec)));
  }
  std::printf("close: %s\n", show(f.close()));
  std::printf("open input-output: %s\n",
              show(f.open(def, OpenMode::kInputOutput)));
  char rec[41] = {};
  std::printf("browse by prime key:\n");
  // Any status that is not ok ends the browse, and it is printed, so a real error shows up as well
  // as the normal end.
  for (;;) {
    Status s = f.read_next(rec);
    if (!s.ok()) {
      std::printf("  read next: %s\n", show(s));
      break;
    }
    std::printf("  %.40s  (%s)\n", rec, show(s));
  }
  // The alternate key lies at offset 10 of the record, and the name is padded to the full 10 bytes
  // as the writes stored it.
  std::memcpy(rec + 10, "SMITH     ", 10);
  std::printf("start on alternate key SMITH: %s\n", show(f.start(1, rec)));
  for (;;) {
    Status s = f.read_next(rec);
    if (!s.ok()) {
      std::printf("  read next: %s\n", show(s));
      break;
    }
    std::printf("  %.40s  (%s)\n", rec, show(s));
  }
  std::memcpy(rec, "P000000002", 10);
  Status s = f.read(0, rec);
  std::printf("read P000000002: %s -> %.40s\n", show(s), rec);
  // None of the three writes used this key, so this shows the status for a record that is not
  // there.
  std::memcpy(rec, "P000000009", 10);
  std::printf("read P000000009: %s\n", show(f.read(0, rec)));
  std::printf("close: %s\n", show(f.close()));
  return 0;
}
