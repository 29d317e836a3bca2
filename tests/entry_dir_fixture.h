// The fixture of the entry tests that call every entry in a data directory
// of their own (entry_template_test.cc, reference_test.cc): the directory,
// the check of IO-FILE-PATH after a call, and a holder of a record's lock
// in another process (io_lock_holder, IO_LOCK_HOLDER).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entry_table.h"
#include "entry_test_util.h"
#include "io_test_util.h"
#include "tests/storage_under_test.h"

namespace kalvoio::testing {

// Every test works in a scratch directory of its own, made the current
// directory so that IO-DATA-DIR can be short ("data/"): APSUMIO's path
// area holds only 24 characters. Every entry's open-state positions start
// closed.
class DataDirTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    std::filesystem::create_directory("data");
    kalvoio::storage_test::make_directory_on_storage(
        std::filesystem::path("data").string());
    use_dir("data/");
    close_every_state();
  }
  void TearDown() override {
    EntryTest::TearDown();
    std::filesystem::current_path(old_cwd_);
  }

  void use_dir(const std::string& dir) {
    dir_ = dir;
    b.set_dir(dir);
  }

  // One call with function code `fn` after resetting the return code; the
  // call may change only the outcome fields, IO-FILE-PATH (to the path
  // composed from IO-DATA-DIR, where the entry shows it) and the positions
  // `mine`, and nothing past the caller's record.
  std::string call_in_dir(const EntryInfo& e, const std::string& fn, Record& r,
                          const std::vector<int>& mine) {
    std::string rc = call_entry(b, e.fn, e.name, fn, r, mine, e.shows_path);
    if (e.shows_path) {
      std::string p = (dir_ + e.file).substr(0, e.path_area);
      p.resize(24, ' ');
      EXPECT_EQ(b.file_path(), p) << e.name << " " << fn;
    }
    return rc;
  }

  // The stored file's absolute path, for the helper processes.
  std::string path(const EntryInfo& e) const {
    return scratch_.path() + "data/" + e.file;
  }

  // Record n's lock held by another process.
  LockHolder hold(const EntryInfo& e, int n) {
    return LockHolder(IO_LOCK_HOLDER, {path(e), std::to_string(e.file_len),
                                       e.key_list(), numbered_key(e, n)});
  }

 private:
  ScratchDir scratch_;
  std::filesystem::path old_cwd_;
  std::string dir_;
};

}  // namespace kalvoio::testing
