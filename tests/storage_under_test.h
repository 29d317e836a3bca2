// The storage a contract test runs on: ctest sets KALVOIO_STORAGE for each
// storage's run (tests/CMakeLists.txt). Tests about the files of the
// local-disk storage (links, leftovers, permissions, foreign files) skip
// themselves on the others.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kalvoio::storage_test {

inline bool on_local_disk() {
  const char* s = std::getenv("KALVOIO_STORAGE");
  return s == nullptr || *s == '\0' || std::strcmp(s, "lmdb") == 0;
}

// Makes the directory `dir` (made on the local disk already) on the
// storage under test too: a server knows a practice's directories only
// once they are made there (`kalvoio mkdir`), and creates files only in
// them. Nothing to do on the local disk, or in a test binary that runs
// on the local disk only (no KALVOIO_TEST_TOOL).
inline void make_directory_on_storage(const std::string& dir) {
#ifdef KALVOIO_TEST_TOOL
  if (on_local_disk()) return;
  std::string quoted = "'";
  for (char c : dir)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = std::string("'") + KALVOIO_TEST_TOOL + "' mkdir " +
                          quoted + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "kalvoio mkdir " << dir;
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
