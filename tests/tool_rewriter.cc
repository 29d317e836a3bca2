// Rewrites records of an indexed file with part of them changed, so that a
// test can make orders among duplicates that no order of writing gives
// (a rewrite gives a changed value a new place, the others keep theirs).
//   tool_rewriter PATH OFFSET VALUE PRIME-KEY...
// For each prime key, in the order given: reads the record, puts VALUE at
// OFFSET, rewrites it. Prints "rewrote N"; exit 1 at the first failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"

using namespace kalvoio::engine;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PATH OFFSET VALUE PRIME-KEY...\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  const size_t offset = std::strtoul(argv[2], nullptr, 10);
  const std::string value = argv[3];
  FileDef def;
  Status s = describe(path.c_str(), &def);
  if (!s.is_class0() || offset + value.size() > def.record_length) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), to_string(s).c_str());
    return 1;
  }
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  File f;
  s = f.open(def, OpenMode::kInputOutput);
  int n = 0;
  for (int i = 4; s.is_class0() && i < argc; ++i) {
    std::string record(def.record_length, ' ');
    std::memcpy(record.data() + def.keys[0].offset, argv[i],
                std::strlen(argv[i]) < def.keys[0].length ? std::strlen(argv[i])
                                                          : def.keys[0].length);
    s = f.read(0, record.data());
    if (!s.is_class0()) break;
    std::memcpy(record.data() + offset, value.data(), value.size());
    s = f.rewrite(record.data());
    if (s.is_class0()) ++n;
  }
  Status c = f.close();
  if (!s.is_class0() || !c.is_class0()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 to_string(s.is_class0() ? c : s).c_str());
    return 1;
  }
  std::printf("rewrote %d\n", n);
  return 0;
}
