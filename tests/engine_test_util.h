// Test helpers for the engine: a scratch directory, a path area with
// trailing spaces, records built from fields, and the bytes of a file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/storage_under_test.h"

namespace kalvoio::engine {

// Statuses print as "23" or "9/072" in test failures.
static inline void PrintTo(const Status& s, std::ostream* os) {
  if (s.is_class9()) {
    *os << to_string(s);
  } else {
    *os << '"' << to_string(s) << '"';
  }
}

}  // namespace kalvoio::engine

namespace kalvoio::engine_test {

using namespace kalvoio::engine;

// "23" -> the status "23".
inline Status st(const char* code) { return Status::make(code[0], code[1]); }

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kalvoio-et-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
    storage_test::make_directory_on_storage(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path area: the path followed by spaces, as callers pass it.
class PathArea {
 public:
  explicit PathArea(const std::string& path, size_t length = 0)
      : area_(length ? length : path.size() + 12, ' ') {
    std::memcpy(area_.data(), path.data(), std::min(path.size(), area_.size()));
  }
  const char* data() const { return area_.data(); }
  size_t size() const { return area_.size(); }

 private:
  std::string area_;
};

// The indexed test file: 40-byte records, prime key at 0 (6 bytes), an
// alternate key with duplicates at 6 (8 bytes), a unique alternate key at
// 14 (4 bytes), the rest free text.
inline constexpr uint32_t kRecLen = 40;

inline FileDef indexed_def(const PathArea& area) {
  FileDef d;
  d.organisation = Organisation::kIndexed;
  d.record_length = kRecLen;
  d.key_count = 3;
  d.keys[0] = {0, 6, false};
  d.keys[1] = {6, 8, true};
  d.keys[2] = {14, 4, false};
  d.path_area = area.data();
  d.path_area_length = area.size();
  return d;
}

inline FileDef sequential_def(const PathArea& area, uint32_t record_length) {
  FileDef d;
  d.organisation = Organisation::kRecordSequential;
  d.record_length = record_length;
  d.path_area = area.data();
  d.path_area_length = area.size();
  return d;
}

// A record of the indexed test file, fields padded with spaces.
struct Rec {
  char b[kRecLen + 1];
  Rec(const char* prime = "", const char* alt = "", const char* uniq = "",
      const char* text = "") {
    std::memset(b, ' ', kRecLen);
    b[kRecLen] = '\0';
    put(0, 6, prime);
    put(6, 8, alt);
    put(14, 4, uniq);
    put(18, 22, text);
  }
  void put(size_t at, size_t len, const char* s) {
    std::memcpy(b + at, s, std::min(len, std::strlen(s)));
  }
  std::string prime() const { return trim(0, 6); }
  std::string alt() const { return trim(6, 8); }
  std::string text() const { return trim(18, 22); }
  std::string trim(size_t at, size_t len) const {
    std::string s(b + at, len);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
};

// Five records written in this order, so that the duplicates of "SMITH"
// (P03, P01, P05) are in write order and not in prime-key order.
inline const Rec kPeople[] = {
    {"P03", "SMITH", "U03", "third"},  {"P01", "SMITH", "U01", "first"},
    {"P05", "SMITH", "U05", "fifth"},  {"P02", "JONES", "U02", "second"},
    {"P04", "ADAMS", "U04", "fourth"},
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Prime keys in the order of the key of reference, from the current
// position to the end (read next) or the beginning (read previous).
inline std::vector<std::string> browse(File& f, bool forward = true) {
  std::vector<std::string> keys;
  Rec r;
  for (int guard = 0; guard < 100000; ++guard) {
    Status s = forward ? f.read_next(r.b) : f.read_previous(r.b);
    if (!s.ok()) break;
    keys.push_back(r.prime());
  }
  return keys;
}

}  // namespace kalvoio::engine_test
