// The storage a contract test runs on: ctest sets KALVOIO_STORAGE for each
// storage's run, and KALVOIO_TEST_LOCAL_DISK for a storage other than the
// default that keeps its files on this disk (tests/CMakeLists.txt). Tests
// about the files of this disk (links, leftovers, permissions, foreign
// files) are registered only for the storages that keep files there (their
// names end in "OnLocalDisk"), and skip themselves when run by hand on
// another.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef KALVOIO_TEST_ENGINE_DIRS
#include "engine/file.h"
#endif

namespace kalvoio::storage_test {

inline bool on_local_disk() {
  const char* s = std::getenv("KALVOIO_STORAGE");
  return s == nullptr || *s == '\0' || std::strcmp(s, "lmdb") == 0 ||
         std::getenv("KALVOIO_TEST_LOCAL_DISK") != nullptr;
}

// Makes the directory `dir` (made on the local disk already) on the
// storage under test too: a server knows a practice's directories only
// once they are made there (`kalvoio mkdir`), and creates files only in
// them. The contract tests (KALVOIO_TEST_ENGINE_DIRS) carry an engine of
// their own for it, beside the library's; nothing to do on the local
// disk, or in a test binary that runs on the local disk only.
inline void make_directory_on_storage(const std::string& dir) {
#ifdef KALVOIO_TEST_ENGINE_DIRS
  if (on_local_disk()) return;
  std::string why;
  if (!kalvoio::engine::make_directory(dir.c_str(), &why).ok())
    ADD_FAILURE() << "the directory " << dir << " on the storage: " << why;
#else
  (void)dir;
#endif
}

}  // namespace kalvoio::storage_test

#define KALVOIO_ONLY_ON_LOCAL_DISK()                               \
  do {                                                             \
    if (!::kalvoio::storage_test::on_local_disk())                 \
      GTEST_SKIP() << "about the files of the local-disk storage"; \
  } while (0)
