// What the PostgreSQL storage tests and their helper process (pg_peer)
// share: the test file's layout and the opens through the storage
// interface.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "engine/file.h"
#include "engine/pg/pg_storage.h"
#include "engine/storage.h"

namespace kalvoio::engine {
// The server's storage made as the registry makes it: with the engine's
// options (storage_options()).
inline Storage* pg_storage(const char* uri, Status* failure) {
  return pg_storage(uri, storage_options(), failure);
}
}  // namespace kalvoio::engine

namespace kalvoio::pgtest {

using engine::FileDef;
using engine::OpenMode;
using engine::Sharing;
using engine::Status;
using engine::StorageFile;

// 32-byte records: prime key [0,6), an alternate key with duplicates
// [6,10), a unique alternate key [10,14), data [14,32).
inline constexpr uint32_t kRecLen = 32;

inline FileDef indexed_def() {
  FileDef d;
  d.organisation = engine::Organisation::kIndexed;
  d.record_length = kRecLen;
  d.key_count = 3;
  d.keys[0] = {0, 6, false};
  d.keys[1] = {6, 4, true};
  d.keys[2] = {10, 4, false};
  d.lock_mode = engine::LockMode::kManual;
  return d;
}

inline FileDef seq_def(uint32_t length) {
  FileDef d;
  d.organisation = engine::Organisation::kRecordSequential;
  d.record_length = length;
  return d;
}

// A record from its fields, each padded with spaces.
inline std::string rec(const std::string& pk, const std::string& dup,
                       const std::string& uniq, const std::string& data = "") {
  std::string r(kRecLen, ' ');
  r.replace(0, pk.size(), pk);
  r.replace(6, dup.size(), dup);
  r.replace(10, uniq.size(), uniq);
  r.replace(14, data.size(), data);
  return r;
}

inline std::string pad(const std::string& s, size_t n) {
  std::string r(n, ' ');
  r.replace(0, s.size(), s);
  return r;
}

// The sharing an open asks for, by a letter: x exclusive, w writes,
// r allows no writers, - neither.
inline Sharing sharing(char c) {
  Sharing s;
  s.exclusive = c == 'x';
  s.writes = c == 'w';
  s.refuses_writers = c == 'r';
  return s;
}

inline Status open_file(const std::string& uri, const std::string& path,
                        const FileDef& def, OpenMode mode, const Sharing& sh,
                        std::unique_ptr<StorageFile>* out) {
  Status failure = engine::kOk;
  engine::Storage* st = engine::pg_storage(uri.c_str(), &failure);
  if (!st) return failure;
  engine::StoredFacts facts;
  return st->open(path.c_str(), def, mode, sh, &facts, out);
}

// Makes each directory of `dirs` on the server of `uri` (files are created
// only in the practice's directories); false when one is refused.
inline bool make_dirs(const std::string& uri,
                      std::initializer_list<const char*> dirs) {
  Status failure = engine::kOk;
  engine::Storage* st = engine::pg_storage(uri.c_str(), &failure);
  if (!st) return false;
  for (const char* d : dirs) {
    std::string why;
    if (!engine::make_directory(d, &why, st).ok()) return false;
  }
  return true;
}

// The directories the storage's tests make their files in.
inline bool make_test_dirs(const std::string& uri) {
  return make_dirs(uri, {"/p", "/l", "/l/sub", "/lx", "/b"});
}

}  // namespace kalvoio::pgtest
