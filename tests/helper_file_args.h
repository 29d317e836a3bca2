// The command line the helper processes of the tests share:
//   PROGRAM PATH RECORD_LENGTH KEYS KEY
// KEYS lists the file's keys as offset:length:duplicates (0 or 1), joined
// by commas, prime key first.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"

namespace kalvoio::testing {

struct HelperFileArgs {
  std::string path;
  kalvoio::engine::FileDef def;  // path_area points into `path`
  const char* key = nullptr;

  HelperFileArgs() = default;
  HelperFileArgs(const HelperFileArgs&) = delete;
  HelperFileArgs& operator=(const HelperFileArgs&) = delete;

  // A record of the file's length, spaces but for KEY in the prime key.
  std::string keyed_record() const {
    std::string record(def.record_length, ' ');
    std::memcpy(record.data() + def.keys[0].offset, key,
                std::min<size_t>(std::strlen(key), def.keys[0].length));
    return record;
  }

  // Opens the file in `f` with `mode` and reads the record whose prime key
  // is KEY into *record (with its lock when `lock`): the status of the
  // open, or else of the read.
  kalvoio::engine::Status open_and_read(kalvoio::engine::File& f,
                                        kalvoio::engine::OpenMode mode,
                                        bool lock, std::string* record) {
    kalvoio::engine::Status s = f.open(def, mode);
    if (s.ok()) {
      *record = keyed_record();
      s = f.read(0, record->data(), lock);
    }
    return s;
  }
};

// Reads the arguments into `a`, the file for manual locking. False (after
// a usage line when the count is off) when they do not parse.
inline bool parse_helper_file_args(int argc, char** argv, HelperFileArgs& a) {
  using namespace kalvoio::engine;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATH RECORD_LENGTH KEYS KEY\n", argv[0]);
    return false;
  }
  a.path = argv[1];
  a.def.record_length = static_cast<uint32_t>(std::atoi(argv[2]));
  for (char* k = std::strtok(argv[3], ","); k && a.def.key_count < kMaxKeys;
       k = std::strtok(nullptr, ",")) {
    unsigned off = 0, len = 0, dup = 0;
    if (std::sscanf(k, "%u:%u:%u", &off, &len, &dup) != 3) return false;
    a.def.keys[a.def.key_count++] = {static_cast<uint16_t>(off),
                                     static_cast<uint16_t>(len), dup != 0};
  }
  a.def.lock_mode = LockMode::kManual;
  a.def.path_area = a.path.c_str();
  a.def.path_area_length = a.path.size();
  a.key = argv[4];
  return true;
}

}  // namespace kalvoio::testing
