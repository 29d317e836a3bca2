// A process that has had an indexed file open: opens it for input, reads
// the first record, closes it, prints "closed" and waits until its
// standard input closes. Its storage of the file stays mapped meanwhile.
//   tool_holder PATH
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/file.h"

using namespace kalvoio::engine;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  FileDef def;
  Status s = describe(path.c_str(), &def);
  File f;
  if (s.ok()) {
    def.path_area = path.c_str();
    def.path_area_length = path.size();
    s = f.open(def, OpenMode::kInput);
  }
  if (s.ok()) {
    std::string record(def.record_length, ' ');
    f.read_next(record.data());
    s = f.close();
  }
  std::printf("%s\n", s.ok() ? "closed" : "failed");
  std::fflush(stdout);
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}
