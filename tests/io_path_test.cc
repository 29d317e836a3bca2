// A data directory that holds a NUL, through the entries libkalvoio.so
// exports: the operating system would end every path at the NUL, so that
// all entries would share one file (or open the directory itself). Each
// entry refuses the path as it refuses one cut short, opens nothing and
// creates nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "entry_test_util.h"
#include "kalvoio.h"
#include "tests/storage_under_test.h"

namespace {

using kalvoio::testing::Block;
using kalvoio::testing::call_entry;
using kalvoio::testing::Record;

// A scratch directory with a short name (13 characters), so that a
// directory with a NUL after it still leaves room for the whole name in
// APSUMIO's 24-character path area.
class ShortDir {
 public:
  ShortDir() {
    char tmpl[] = "/tmp/kvXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
    kalvoio::storage_test::make_directory_on_storage(path_);
  }
  ~ShortDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every file under `root`, with its size and a hash of its bytes (short
// enough to show in a failure).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string bytes;
    if (e.is_regular_file()) {
      std::ifstream f(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    t[e.path().string()] = std::to_string(bytes.size()) + " bytes, hash " +
                           std::to_string(std::hash<std::string>{}(bytes));
  }
  return t;
}

struct EntryCase {
  const char* name;
  kalvoio_entry_fn fn;
  const char* physical_name;  // the name IO-FILE-PATH shows
  size_t record_length;
  size_t path_area;
  std::vector<int> states;  // its IO-OPEN-STATE positions
  std::vector<const char*> codes;
  const char* rc;  // what the refused open gives
};

// One entry of each group, the 24-character path area, CLAIMIO's archive
// path of "17", and CUSTIO with its request lock and own status mapping.
const EntryCase kEntries[] = {
    {"PATIO",
     PATIO,
     "PAT.DAT",
     284,
     36,
     {549},
     {"15", "11", "10", "40"},
     "018"},
    {"CLAIMIO",
     CLAIMIO,
     "CLAIM.DAT",
     384,
     36,
     {539, 578},
     {"15", "10", "30"},
     "018"},
    // IO-FILE-PATH shows the claim file's path, composed as the call
    // begins; "17" composes the archive's path after that.
    {"CLAIMIO-17", CLAIMIO, "CLAIM.DAT", 384, 36, {539, 578}, {"17"}, "018"},
    {"CODEIO", CODEIO, "CODES.DAT", 50, 36, {540}, {"15", "11", "30"}, "018"},
    {"APSUMIO",
     APSUMIO,
     "APSUM.DAT",
     2648,
     24,
     {615},
     {"15", "10", "11"},
     "018"},
    {"CUSTIO",
     CUSTIO,
     "CUSTOMER.DAT",
     1120,
     36,
     {},
     {"40", "85", "86", "30"},
     "019"},
};

TEST(NulInDataDirectory, EveryEntryRefusesThePathAndCreatesNothingOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
#ifdef _WIN32
  // The composition is the same code on every system; the scratch
  // directories that wine hands out are too long for IO-DATA-DIR.
  GTEST_SKIP() << "needs a scratch directory of at most 13 characters";
#endif
  kalvoio_cancel_all();
  ShortDir root;
  const std::string dir = root.path() + "/";
  // Another entry's file, which a directory "…/DX.DAT" cut off by a NUL
  // would make every entry's path.
  {
    Block b;
    b.set_dir(dir);
    b.set_state(545, 'C');
    Record r(60);
    r.fill("DX000001", 'd');
    ASSERT_EQ(call_entry(b, DXIO, "DXIO", "15", r, {545}), "000");
    ASSERT_EQ(call_entry(b, DXIO, "DXIO", "40", r, {545}), "000");
    ASSERT_EQ(call_entry(b, DXIO, "DXIO", "90", r, {545}), "000");
    kalvoio_cancel_all();
  }
  const auto before = tree(root.path());
  ASSERT_TRUE(before.count(dir + "DX.DAT"));

  // A NUL inside the directory (the path would name DX.DAT) and right
  // after it (the path would be the directory itself).
  const std::string dirs[] = {dir + "DX.DAT" + '\0', dir + '\0'};
  for (const std::string& d : dirs) {
    for (const EntryCase& e : kEntries) {
      SCOPED_TRACE(std::string(e.name) + " with a NUL at " +
                   std::to_string(d.size() - 1));
      Block b;
      b.set_dir(d);
      for (int p : e.states) b.set_state(p, 'C');
      std::string composed = d + e.physical_name;
      composed.resize(e.path_area, ' ');
      composed.resize(24, ' ');
      for (const char* code : e.codes) {
        Record r(e.record_length);
        r.fill("", 'r');
        EXPECT_EQ(call_entry(b, e.fn, e.name, code, r, {}), e.rc) << code;
        EXPECT_EQ(b.detail(), "9/074") << code;
        EXPECT_EQ(b.file_path(), composed) << code;
        EXPECT_EQ(r.str(), std::string(e.record_length, 'r')) << code;
      }
      kalvoio_cancel_all();
      EXPECT_EQ(tree(root.path()), before);
    }
  }
}

}  // namespace
