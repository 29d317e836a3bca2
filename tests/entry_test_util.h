// The call of one entry in the tests of the file I/O modules, with the
// checks every call must pass whatever the entry, and the fixture the group
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_table.h"
#include "io_test_util.h"
#include "kalvoio.h"

namespace kalvoio::testing {

// Calls `entry` (named `name` in failures) with function code `fn` after
// resetting the return code, and returns IO-RETURN-CODE. The entry returns
// 0 and may change only the outcome fields, IO-FILE-PATH (when `path`) and
// the positions `mine`, and nothing past the record.
inline std::string call_entry(Block& b, kalvoio_entry_fn entry,
                              const char* name, const std::string& fn,
                              Record& r, const std::vector<int>& mine,
                              bool path = true) {
  b.reset(fn);
  b.snapshot();
  EXPECT_EQ(entry(b.c(), r.r()), 0) << name << " " << fn;
  EXPECT_TRUE(b.untouched_except(mine, path)) << name << " " << fn;
  EXPECT_TRUE(r.guard_intact()) << name << " " << fn;
  return b.rc();
}

// Key 0 of record n of an entry's file: zeros ending in the digit n, so
// that keys sort by n.
inline std::string numbered_key(const EntryInfo& e, int n) {
  std::string k(e.keys[0].len, '0');
  k.back() = static_cast<char>('0' + n);
  return k;
}

// Record n: its key, then letters that depend on the position and on
// `seed`, so that a record moved short, long or shifted shows.
inline Record numbered_record(const EntryInfo& e, int n, int seed) {
  Record r(e.len);
  for (size_t i = 0; i < e.len; ++i)
    r.r()[i] = static_cast<char>('a' + (i * 7 + seed * 11) % 26);
  r.put(1, numbered_key(e, n));
  return r;
}

// Every test starts and ends with no file open in the process.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { kalvoio_cancel_all(); }
  void TearDown() override { kalvoio_cancel_all(); }

  // Marks every entry's open-state positions closed ('C').
  void close_every_state() {
    for (const EntryInfo& e : kEntries)
      for (int p : e.positions()) b.set_state(p, 'C');
    b.set_state(580, 'C');  // CREDIO's tested-only position
  }

  Block b;
};

// The group suites' fixture: IO-DATA-DIR a scratch directory of the test's
// own, every open state closed at the start.
class ScratchEntryTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    b.set_dir(dir.path());
    close_every_state();
  }
  // The path of `e`'s file in the directory.
  std::string path(const EntryInfo& e) const { return dir.path() + e.file; }

  ScratchDir dir;
};

}  // namespace kalvoio::testing
