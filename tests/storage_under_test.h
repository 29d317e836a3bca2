// The storage a contract test runs on: ctest sets KALVOIO_STORAGE for each
// storage's run (tests/CMakeLists.txt). Tests about the files of the
// local-disk storage (links, leftovers, permissions, foreign files) skip
// themselves on the others.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kalvoio::storage_test {

inline bool on_local_disk() {
  const char* s = std::getenv("KALVOIO_STORAGE");
  return s == nullptr || *s == '\0' || std::strcmp(s, "lmdb") == 0;
}

}  // namespace kalvoio::storage_test

#define KALVOIO_ONLY_ON_LOCAL_DISK()                               \
  do {                                                             \
    if (!::kalvoio::storage_test::on_local_disk())                 \
      GTEST_SKIP() << "about the files of the local-disk storage"; \
  } while (0)
