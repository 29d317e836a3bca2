// What the reference, scheduling and message entries do beyond the module
// template (whose promises to every entry are entry_template_test.cc's),
// through the entries libkalvoio.so exports: DXIO's read by its code, the
// appointment entries' close and APPTPIO's alternate key, APSUMIO's blank
// tail and short path area, and ERRIO's create and close.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "entry_dir_fixture.h"
#include "entry_table.h"
#include "entry_test_util.h"
#include "io_test_util.h"
#include "kalvoio.h"
#include "tests/storage_under_test.h"
#include "tests/support/process.h"

namespace {

using kalvoio::testing::call_entry;
using kalvoio::testing::DataDirTest;
using kalvoio::testing::EntryTest;
using kalvoio::testing::LockHolder;
using kalvoio::testing::numbered_key;
using kalvoio::testing::numbered_record;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchDir;
namespace fs = std::filesystem;

using kalvoio::testing::entry;
using kalvoio::testing::EntryInfo;
using kalvoio::testing::kEntries;
using kalvoio::testing::two_digits;
using Entry = EntryInfo;

class ReferenceTest : public DataDirTest {
 protected:
  // One call with function code `fn` (call_in_dir(): the entry may change
  // its own open state only).
  std::string call(const Entry& e, const std::string& fn, Record& r) {
    return call_in_dir(e, fn, r, {e.state});
  }
  std::string call(const Entry& e, int fn, Record& r) {
    return call(e, two_digits(fn), r);
  }

  // Creates the file with records numbered_record(n, n), written in the order
  // given, and closes it. Returns IO-RECORD as each "40" left it.
  std::map<int, std::string> load(const Entry& e, std::vector<int> ns) {
    std::map<int, std::string> stored;
    Record r(e.len);
    EXPECT_EQ(call(e, 15, r), "000");
    for (int n : ns) {
      r = numbered_record(e, n, n);
      EXPECT_EQ(call(e, 40, r), "000");
      stored[n] = r.str();
    }
    EXPECT_EQ(call(e, 90, r), "000");
    return stored;
  }

  // The stored record with key `k`, read whole by another process.
  std::string stored_record(const Entry& e, const std::string& k) {
    int status = -1;
    return kalvoio::test_support::run_reading_output(
        {RECORD_READER, path(e), std::to_string(e.file_len), e.key_list(), k},
        {}, false, &status);
  }
};

// ================================================================= DXIO

TEST_F(ReferenceTest, DxioReadsByItsCodeInTheOrderWritten) {
  const Entry& e = entry("DXIO");
  // Three diagnoses share the code ABC123; they are written in an order
  // that is not their key order.
  const std::vector<std::pair<int, std::string>> writes = {{5, "ABC123"},
                                                           {1, "ABC124"},
                                                           {2, "ABC123"},
                                                           {9, "ABC122"},
                                                           {8, "ABC123"}};
  Record r(60);
  ASSERT_EQ(call(e, 15, r), "000");
  for (const auto& [n, code] : writes) {
    r = numbered_record(e, n, n);
    r.put(9, code);
    ASSERT_EQ(call(e, 40, r), "000");
  }
  ASSERT_EQ(call(e, 90, r), "000");

  Record q = numbered_record(e, 0, 0);
  q.put(9, "ABC123");
  ASSERT_EQ(call(e, 33, q), "000");
  EXPECT_EQ(b.state(e.state), 'I');
  EXPECT_EQ(q.str().substr(0, 8), numbered_key(e, 5));  // the one written first
  for (int n : {2, 8, 1}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str().substr(0, 8), numbered_key(e, n));
  }
  EXPECT_EQ(call(e, 31, q), "008");
  // A code nobody has: "004", IO-RECORD as it was.
  b.set(47, "000");
  q = numbered_record(e, 0, 0);
  q.put(9, "ABC120");
  std::string before = q.str();
  EXPECT_EQ(call(e, 33, q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), before);
  // "20" makes the prime key the key of reference again.
  q = numbered_record(e, 0, 0);
  ASSERT_EQ(call(e, 20, q), "000");
  for (int n : {1, 2, 5}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str().substr(0, 8), numbered_key(e, n));
  }
}

// ============================================================ APPTPIO

TEST_F(ReferenceTest, ApptpioBuildsItsAlternateKeyInTheCallersRecord) {
  const Entry& e = entry("APPTPIO");
  Record r(692);
  ASSERT_EQ(call(e, 15, r), "000");
  r.fill("0000000001ABCDEFGHIJKLMNO001", '.');
  r.put(40, "#");
  ASSERT_EQ(call(e, 40, r), "000");
  const std::string built = "ABCDEFGHMNO#IJKL";
  EXPECT_EQ(r.str().substr(28, 16), built);
  EXPECT_EQ(r.str().substr(0, 28), "0000000001ABCDEFGHIJKLMNO001");
  EXPECT_EQ(r.str().substr(44), std::string(648, '.'));
  Record q(692);
  q.put(1, "0000000001ABCDEFGHIJKLMNO001");
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), r.str());

  // "50" builds it as well, whatever the caller put in positions 29-44.
  r.put(29, "zzzzzzzzzzz*zzzz");
  r.put(100, "changed");
  ASSERT_EQ(call(e, 50, r), "000");
  EXPECT_EQ(r.str().substr(28, 16), "ABCDEFGHMNO*IJKL");
  q = Record(692);
  q.put(1, "0000000001ABCDEFGHIJKLMNO001");
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), r.str());
}

// Key 1 is built only as the record is taken for a write or rewrite that
// is performed: a "40" or "50" whose open fails leaves IO-RECORD as the
// caller sent it.
TEST_F(ReferenceTest, ApptpioBuildsNoKeyWhenTheOpenFails) {
  const Entry& e = entry("APPTPIO");
  Record r(692);
  r.fill("0000000001ABCDEFGHIJKLMNO001", '.');
  r.put(29, "zzzzzzzzzzzzzzzz");
  const std::string sent = r.str();
  // No file ("35") and no directory at all: the open fails, no write.
  for (const char* dir : {"data/", "none/"}) {
    use_dir(dir);
    for (int code : {40, 50}) {
      EXPECT_EQ(call(e, code, r), "002") << dir << " " << code;
      EXPECT_EQ(r.str(), sent) << dir << " " << code;
      EXPECT_EQ(b.state(e.state), 'C');
    }
  }
  EXPECT_FALSE(fs::exists("data/APPTPAT.DAT"));
  // The same record once the file exists: both build it.
  use_dir("data/");
  Record empty(692);
  ASSERT_EQ(call(e, 15, empty), "000");
  for (int code : {40, 50}) {
    r.put(29, "zzzzzzzzzzzzzzzz");
    ASSERT_EQ(call(e, code, r), "000") << code;
    EXPECT_EQ(r.str().substr(28, 16), "ABCDEFGHMNOzIJKL") << code;
  }
  // A rewrite of a record not on file is performed (and fails with "004"):
  // it builds the key too.
  r.fill("0000000002ABCDEFGHIJKLMNO001", '.');
  EXPECT_EQ(call(e, 50, r), "004");
  EXPECT_EQ(r.str().substr(28, 16), "ABCDEFGHMNO.IJKL");
}

TEST_F(ReferenceTest, ApptpioPositionsOnItsAlternateKey) {
  const Entry& e = entry("APPTPIO");
  // Appointments that differ only outside positions 11-25 share key 1;
  // they are written in an order that is not their key order.
  auto appt = [](const std::string& head, const std::string& parts) {
    Record r(692);
    r.fill(head + parts + "001", '.');
    return r;
  };
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"0000000003", "ABCDEFGHIJKLMNO"},
      {"0000000001", "ABCDEFGHIJKLMNO"},
      {"0000000004", "BBCDEFGHIJKLMNO"},
      {"0000000002", "ABCDEFGHIJKLMNO"}};
  Record r(692);
  ASSERT_EQ(call(e, 15, r), "000");
  for (const auto& [head, parts] : writes) {
    r = appt(head, parts);
    ASSERT_EQ(call(e, 40, r), "000");
  }
  // "21" takes key 1 from positions 29-44 as the caller puts it there.
  Record q(692);
  q.put(29, "ABCDEFGHMNO.IJKL");
  ASSERT_EQ(call(e, 21, q), "000");
  for (const char* head :
       {"0000000003", "0000000001", "0000000002", "0000000004"}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str().substr(0, 10), head);
  }
  EXPECT_EQ(call(e, 31, q), "008");
}

// ======================================================= appointment close

class AppointmentClose : public ReferenceTest,
                         public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Reference, AppointmentClose,
                         ::testing::Values("APPTPIO", "APPTSIO", "APPATIO",
                                           "APSUMIO"),
                         [](const auto& info) { return info.param; });

TEST_P(AppointmentClose, CloseNeverFailsAndFollowsReadWriteRewrite) {
  const Entry& e = entry(GetParam());
  Record r(e.len);
  // "90" on a closed file, twice.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(e, 90, r), "000");
    EXPECT_EQ(b.status(), "00");
    EXPECT_EQ(b.state(e.state), 'C');
  }
  auto stored = load(e, {2, 4, 1, 3});

  // "30" closes: the next "31" opens again and starts at the first record.
  r = numbered_record(e, 3, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(b.status(), "00");
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
  EXPECT_EQ(b.state(e.state), 'I');

  // "20" and "31" keep the file open and positioned, to the end and after.
  ASSERT_EQ(call(e, 90, r), "000");
  r = numbered_record(e, 0, 0);
  ASSERT_EQ(call(e, 20, r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
  for (int n : {1, 2, 3, 4}) {
    ASSERT_EQ(call(e, 31, r), "000");
    EXPECT_EQ(r.str(), stored[n]);
  }
  EXPECT_EQ(call(e, 31, r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(b.state(e.state), 'D');
  // "60" leaves it open too.
  b.set(47, "000");
  r = numbered_record(e, 2, 0);
  ASSERT_EQ(call(e, 60, r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
  ASSERT_EQ(call(e, 90, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');

  // "40" closes: the next "31" starts at the first record again.
  r = numbered_record(e, 6, 6);
  ASSERT_EQ(call(e, 40, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
  ASSERT_EQ(call(e, 90, r), "000");

  // A failed open is followed by the close too, whose status is not
  // reported: "002" with IO-FILE-STATUS "00".
  use_dir("none/");
  for (int code : {30, 40, 50}) {
    r = numbered_record(e, 1, 1);
    b.set_state(e.state, 'C');
    EXPECT_EQ(call(e, code, r), "002") << code;
    EXPECT_EQ(b.detail(), "00   ") << code;
    EXPECT_EQ(b.state(e.state), 'C');
  }
  // "90" with the letter still saying open, on a file the engine has
  // closed: "000" all the same.
  b.set_state(e.state, 'I');
  EXPECT_EQ(call(e, 90, r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.state(e.state), 'C');
}

// ============================================================ APSUMIO

TEST_F(ReferenceTest, ApsumioStoresABlankTailAndReturnsTheCallersPart) {
  const Entry& e = entry("APSUMIO");
  Record r(2648);  // followed by guard bytes that are not spaces
  ASSERT_EQ(call(e, 15, r), "000");
  r = numbered_record(e, 1, 1);
  std::string sent = r.str();
  ASSERT_EQ(call(e, 40, r), "000");
  std::string stored = stored_record(e, numbered_key(e, 1));
  ASSERT_EQ(stored.size(), 2848u) << stored;
  EXPECT_EQ(stored.substr(0, 2648), sent);
  EXPECT_EQ(stored.substr(2648), std::string(200, ' '));
  // A read returns the 2648 bytes written and nothing past them (the
  // guard bytes after IO-RECORD are checked by every call).
  Record q = numbered_record(e, 1, 0);
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), sent);
  ASSERT_EQ(call(e, 31, q), "000");
  EXPECT_EQ(q.str(), sent);
  // A rewrite blanks the tail as well.
  r = numbered_record(e, 1, 5);
  sent = r.str();
  ASSERT_EQ(call(e, 50, r), "000");
  stored = stored_record(e, numbered_key(e, 1));
  ASSERT_EQ(stored.size(), 2848u) << stored;
  EXPECT_EQ(stored.substr(0, 2648), sent);
  EXPECT_EQ(stored.substr(2648), std::string(200, ' '));
}

TEST_F(ReferenceTest,
       ApsumioPathFitsOnlyAFifteenCharacterDirectoryOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const Entry& e = entry("APSUMIO");
  const std::string d15 = "abcdefghijklmn/";
  const std::string d16 = "abcdefghijklmno/";
  ASSERT_EQ(d15.size(), 15u);
  fs::create_directory(d15);
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(d15).string());
  fs::create_directory(d16);
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(d16).string());

  // 15 characters: the whole 24-character path.
  use_dir(d15);
  Record r(2648);
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(b.file_path(), "abcdefghijklmn/APSUM.DAT");
  EXPECT_TRUE(fs::exists(d15 + "APSUM.DAT"));
  r = numbered_record(e, 1, 1);
  ASSERT_EQ(call(e, 40, r), "000");
  Record q = numbered_record(e, 1, 0);
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), r.str());

  // 16 characters: the name would be cut short, so nothing is opened under
  // the truncated name; every open fails with "018" and 9/074.
  use_dir(d16);
  for (int code : {15, 10, 11, 20}) {
    EXPECT_EQ(call(e, code, r), "018") << code;
    EXPECT_EQ(b.detail(), "9/074") << code;
    EXPECT_EQ(b.file_path(), "abcdefghijklmno/APSUM.DA");
    EXPECT_EQ(b.state(e.state), 'C');
  }
  // "30" and "40" report the failed open; their close leaves "00".
  for (int code : {30, 40}) {
    EXPECT_EQ(call(e, code, r), "018") << code;
    EXPECT_EQ(b.detail(), "00074") << code;
  }
  EXPECT_TRUE(fs::is_empty(d16));
  // The same directory serves an entry with a 36-character path area.
  const Entry& s = entry("APPTSIO");
  Record big(22436);
  EXPECT_EQ(call(s, 15, big), "000");
  EXPECT_TRUE(fs::exists(d16 + "APPTSUM.DAT"));
}

// =============================================================== ERRIO

// "50" after an implicit open that failed with a status the open-failure
// mapping leaves alone ("30": a directory at the data file's path): the
// call goes on. PROVIO's read takes no lock, so its rewrite is issued all
// the same and reports the file not open for it ("49"); REFDRIO's locked
// rewrite is issued only after a read that locked the record, so it
// reports its read's "47".
TEST_F(ReferenceTest, RewriteAfterAnOpenThatFailedUnmappedOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  for (const auto& [name, status] :
       {std::pair{"PROVIO", "49"}, std::pair{"REFDRIO", "47"}}) {
    const Entry& e = entry(name);
    fs::create_directory(std::string("data/") + e.file);
    Record r = numbered_record(e, 1, 1);
    const std::string sent = r.str();
    EXPECT_EQ(call(e, 50, r), "016") << name;
    EXPECT_EQ(b.detail(), std::string(status) + "   ") << name;
    EXPECT_EQ(b.state(e.state), 'C') << name;
    EXPECT_EQ(r.str(), sent) << name;
    EXPECT_TRUE(fs::is_directory(std::string("data/") + e.file)) << name;
  }
}

TEST_F(ReferenceTest, ErrioCreateClosesWhateverTheOpenGaveOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const Entry& e = entry("ERRIO");
  // A directory that does not exist: the close of a file that never
  // opened is what is reported.
  use_dir("missing/");
  b.set(55, "abc");
  Record r(58);
  EXPECT_EQ(call(e, 15, r), "016");
  EXPECT_EQ(b.detail(), "42   ");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_FALSE(fs::exists("missing"));

  // A directory that exists: an empty file.
  use_dir("data/");
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(call(e, 31, r), "008");
  b.set(47, "000");
  EXPECT_EQ(call(e, 15, r), "014");  // open for input
  EXPECT_EQ(b.state(e.state), 'I');
  ASSERT_EQ(call(e, 90, r), "000");

  // A file with messages is emptied.
  load(e, {1, 2});
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(call(e, 31, r), "008");
}

TEST_F(ReferenceTest, ErrioCreateOnAFileStillOpenIsNotASuccess) {
  const Entry& e = entry("ERRIO");
  auto stored = load(e, {1, 2});
  Record r(58);
  ASSERT_EQ(call(e, 10, r), "000");
  // The caller puts "C" back while the file is open: the open for output
  // finds it open ("41"), and closing that earlier open does not make the
  // create a success.
  b.set_state(e.state, 'C');
  EXPECT_EQ(call(e, 15, r), "018");
  EXPECT_EQ(b.detail(), "41   ");
  EXPECT_EQ(b.state(e.state), 'C');
  // Nothing was emptied, and the file is closed in the engine: an open
  // works again.
  b.set(47, "000");
  ASSERT_EQ(call(e, 10, r), "000");
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
}

TEST_F(ReferenceTest, ErrioClosesOnlyOnTheLettersIOAndD) {
  const Entry& e = entry("ERRIO");
  auto stored = load(e, {1, 2});
  Record r(58);
  // Any other letter: "015" and no close; the file stays open.
  ASSERT_EQ(call(e, 10, r), "000");
  for (char letter : {'C', ' ', 'S', 'X', 'i', 'd'}) {
    b.set_state(e.state, letter);
    EXPECT_EQ(call(e, 90, r), "015") << letter;
    EXPECT_EQ(b.state(e.state), letter);
  }
  b.set_state(e.state, 'I');
  b.set(47, "000");
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
  // "I", "O" and "D": the file is closed ("10" can open it again) and the
  // letter becomes "C".
  for (char letter : {'I', 'O', 'D'}) {
    b.set_state(e.state, letter);
    EXPECT_EQ(call(e, 90, r), "000") << letter;
    EXPECT_EQ(b.state(e.state), 'C');
    ASSERT_EQ(call(e, 10, r), "000") << letter;
  }
}

// ========================================================== record locks

// DXIO's "33" is a read by key 1 without the retry-on-lock flag: a record
// that another process holds locked is reported at once, 9/068.
TEST_F(ReferenceTest, DxioReadByCodeDoesNotWaitForALock) {
  const Entry& e = entry("DXIO");
  Record r(60);
  ASSERT_EQ(call(e, 15, r), "000");
  for (int n : {1, 2, 3}) {
    r = numbered_record(e, n, n);
    r.put(9, "CODE0" + std::to_string(n));
    ASSERT_EQ(call(e, 40, r), "000");
  }
  ASSERT_EQ(call(e, 90, r), "000");
  LockHolder h = hold(e, 2);
  ASSERT_EQ(h.first_line(), "locked");
  Record q(60);
  q.put(9, "CODE02");
  const std::string before = q.str();
  EXPECT_EQ(call(e, 33, q), "019");
  EXPECT_EQ(b.detail(), "9/068");
  EXPECT_EQ(q.str(), before);
  // Once the lock is gone the same read delivers the record.
  h.release();
  b.set(47, "000");
  ASSERT_EQ(call(e, 33, q), "000");
  EXPECT_EQ(q.str().substr(0, 8), numbered_key(e, 2));
}

}  // namespace
