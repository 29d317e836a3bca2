// INSCIO, the insurance company file, through the entry libkalvoio.so
// exports: every function code and open-state transition.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io_test_util.h"
#include "kalvoio.h"
#include "tests/storage_under_test.h"

namespace {

using kalvoio::testing::Block;
using kalvoio::testing::LockHolder;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchDir;

constexpr int kState = 547;
constexpr size_t kLen = 224;

class InscioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kalvoio_cancel_all();
    b.set_dir(dir.path());
    b.set_state(kState, 'C');
  }
  void TearDown() override { kalvoio_cancel_all(); }

  // One call with function code `fn` after resetting the return code. Every
  // call may change only the outcome fields, IO-FILE-PATH and position 547
  // of the control block, and nothing past the record's 224 characters.
  std::string call(const char* fn, Record& r) {
    b.reset(fn);
    b.snapshot();
    EXPECT_EQ(INSCIO(b.c(), r.r()), 0);
    EXPECT_TRUE(b.untouched_except({kState})) << fn;
    EXPECT_TRUE(r.guard_intact()) << fn;
    return b.rc();
  }
  Record rec(const std::string& key, char body) {
    Record r(kLen);
    r.fill(key, body);
    return r;
  }
  std::string path() const { return dir.path() + "INSCOMP.DAT"; }
  // Creates the file with companies "A001", "A003" and "A005".
  void load() {
    Record r(kLen);
    ASSERT_EQ(call("15", r), "000");
    for (const char* k : {"A003", "A001", "A005"}) {
      r.fill(k, k[3]);
      ASSERT_EQ(call("40", r), "000");
    }
    ASSERT_EQ(call("90", r), "000");
  }

  ScratchDir dir;
  Block b;
};

TEST_F(InscioTest, CreateWriteCloseAndReadOnAClosedFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Record r(kLen);
  ASSERT_EQ(call("15", r), "000");
  EXPECT_EQ(b.state(kState), 'C');
  EXPECT_TRUE(std::filesystem::exists(path()));
  // "40" on a closed file opens it for input and output.
  r = rec("A001", '1');
  EXPECT_EQ(call("40", r), "000");
  EXPECT_EQ(b.state(kState), 'D');
  EXPECT_EQ(call("40", r), "004");  // duplicate prime key
  EXPECT_EQ(b.status(), "22");
  EXPECT_EQ(call("15", r), "014");
  EXPECT_EQ(call("90", r), "000");
  EXPECT_EQ(b.state(kState), 'C');
  EXPECT_EQ(call("90", r), "015");
  // "30" on a closed file opens it for input and delivers the record.
  Record q = rec("A001", ' ');
  EXPECT_EQ(call("30", q), "000");
  EXPECT_EQ(b.state(kState), 'I');
  EXPECT_EQ(q.str(), rec("A001", '1').str());
  // A key not on file: "004", "23", IO-RECORD unchanged, still "I".
  q = rec("A002", 'q');
  EXPECT_EQ(call("30", q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), rec("A002", 'q').str());
  EXPECT_EQ(b.state(kState), 'I');
}

TEST_F(InscioTest, OpensRefuseAnOpenFile) {
  load();
  Record r(kLen);
  ASSERT_EQ(call("10", r), "000");
  EXPECT_EQ(b.state(kState), 'I');
  for (const char* fn : {"10", "11", "15"}) EXPECT_EQ(call(fn, r), "014");
  ASSERT_EQ(call("90", r), "000");
  ASSERT_EQ(call("11", r), "000");
  EXPECT_EQ(b.state(kState), 'D');
  for (char s : {'I', 'D', 'S', 'X'}) {
    b.set_state(kState, s);
    EXPECT_EQ(call("10", r), "014") << s;
  }
}

TEST_F(InscioTest, ReadNextInPrimeKeyOrderAndPositioning) {
  load();
  Record r(kLen);
  ASSERT_EQ(call("10", r), "000");
  for (const char* k : {"A001", "A003", "A005"}) {
    ASSERT_EQ(call("31", r), "000");
    EXPECT_EQ(r.str(), rec(k, k[3]).str());
  }
  std::string last = r.str();
  EXPECT_EQ(call("31", r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(r.str(), last);
  ASSERT_EQ(call("90", r), "000");

  // "20" on a closed file opens it for input and output; the next "31"
  // delivers the first record not less than the key.
  r = rec("A002", ' ');
  ASSERT_EQ(call("20", r), "000");
  EXPECT_EQ(b.state(kState), 'D');
  ASSERT_EQ(call("31", r), "000");
  EXPECT_EQ(r.str().substr(0, 4), "A003");
  EXPECT_EQ(call("10", r), "014");
  r = rec("A006", ' ');
  EXPECT_EQ(call("20", r), "004");
  EXPECT_EQ(b.status(), "23");
}

TEST_F(InscioTest, RewriteDeleteAndTheReopenForWriting) {
  load();
  Record r = rec("A003", ' ');
  ASSERT_EQ(call("30", r), "000");
  EXPECT_EQ(b.state(kState), 'I');
  // "50" on "I" closes the file and reopens it for input and output.
  r = rec("A003", 'n');
  EXPECT_EQ(call("50", r), "000");
  EXPECT_EQ(b.state(kState), 'D');
  r = rec("A004", 'n');
  EXPECT_EQ(call("50", r), "004");
  EXPECT_EQ(b.status(), "23");
  // "60" takes only the prime key.
  ASSERT_EQ(call("90", r), "000");
  ASSERT_EQ(call("10", r), "000");
  r = rec("A001", '#');
  EXPECT_EQ(call("60", r), "000");
  EXPECT_EQ(b.state(kState), 'D');
  EXPECT_EQ(call("60", r), "004");
  // What is left: A003 rewritten and A005.
  ASSERT_EQ(call("90", r), "000");
  const char* want[][2] = {{"A003", "n"}, {"A005", "5"}};
  for (auto& w : want) {
    ASSERT_EQ(call("31", r), "000");
    EXPECT_EQ(r.str(), rec(w[0], w[1][0]).str());
  }
  EXPECT_EQ(call("31", r), "008");
}

TEST_F(InscioTest, RefusedAndUnacceptedCallsDoNothing) {
  load();
  Record r(kLen);
  ASSERT_EQ(call("10", r), "000");
  ASSERT_EQ(call("31", r), "000");
  // A code INSCIO does not accept leaves the file and its position alone.
  for (const char* fn : {"32", "12", "21", "13"}) {
    EXPECT_EQ(call(fn, r), "001") << fn;
    EXPECT_EQ(b.state(kState), 'I');
  }
  // A call that begins with "008" is refused with "900".
  b.set(47, "008");
  b.set(71, "31");
  b.set(53, "10");
  b.set(73, std::string(24, '?'));
  b.snapshot();
  EXPECT_EQ(INSCIO(b.c(), r.r()), 0);
  EXPECT_EQ(b.rc(), "900");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.file_path(), path().substr(0, 24));
  EXPECT_TRUE(b.untouched_except({}));
  // The position was kept: the next "31" delivers the second record.
  ASSERT_EQ(call("31", r), "000");
  EXPECT_EQ(r.str().substr(0, 4), "A003");
}

TEST_F(InscioTest, StatusExtensionKeptAfterSuccess) {
  load();
  b.set(55, "abc");
  Record r = rec("A001", ' ');
  ASSERT_EQ(call("30", r), "000");
  EXPECT_EQ(b.ext(), "abc");
}

TEST_F(InscioTest, MissingFile) {
  Record r = rec("A001", ' ');
  // "20" on a closed file that does not exist: "002", no positioning.
  EXPECT_EQ(call("20", r), "002");
  EXPECT_EQ(b.detail(), "35   ");
  EXPECT_EQ(b.state(kState), 'C');
  EXPECT_EQ(call("10", r), "002");
  EXPECT_EQ(call("30", r), "002");
  EXPECT_EQ(b.state(kState), 'C');
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(InscioTest, PathInTheControlBlockOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // A 20-character directory: the 31-character path; IO-FILE-PATH shows its
  // first 24 characters.
  std::string d = dir.path() + "abcd/";
  ASSERT_EQ(d.size(), 21u);
  d = d.substr(0, 20);  // ".../abcd" without the separator
  b.set_dir(d);
  Record r(kLen);
  EXPECT_EQ(call("15", r), "000");
  EXPECT_EQ(b.file_path(), (d + "INSCOMP.DAT").substr(0, 24));
  EXPECT_TRUE(std::filesystem::exists(d + "INSCOMP.DAT"));
  // A directory that leaves no room for the whole name: never opened.
  std::string d30 = dir.path() + std::string(30 - dir.path().size(), 'z');
  b.set_dir(d30);
  EXPECT_EQ(call("15", r), "018");
  EXPECT_EQ(b.detail(), "9/074");
  EXPECT_EQ(b.file_path(), (d30 + "INSCOMP.DAT").substr(0, 24));
  EXPECT_EQ(call("11", r), "018");
  EXPECT_EQ(b.state(kState), 'C');
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind("zz", 0), std::string::npos)
        << e.path();
}

TEST_F(InscioTest, RecordLockedByAnotherProcess) {
  load();
  LockHolder h(IO_LOCK_HOLDER, {path(), "224", "0:4:0", "A003"});
  ASSERT_EQ(h.first_line(), "locked");
  Record r = rec("A003", ' ');
  EXPECT_EQ(call("30", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
  EXPECT_EQ(r.str(), rec("A003", ' ').str());
  r = rec("A001", ' ');
  EXPECT_EQ(call("30", r), "000");
  // The plain rewrite of the locked record is refused by the engine.
  r = rec("A003", 'x');
  EXPECT_EQ(call("50", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
}

TEST_F(InscioTest, CancelClosesAndTheNextCallStartsAfresh) {
  load();
  Record r(kLen);
  ASSERT_EQ(call("11", r), "000");
  b.snapshot();
  EXPECT_EQ(kalvoio_cancel("INSCIO"), 0);
  EXPECT_TRUE(b.untouched_except({}));
  EXPECT_EQ(b.state(kState), 'D');
  // The file is closed: the state still says "D", so no open happens, and
  // the engine's answer decides.
  EXPECT_EQ(call("31", r), "016");
  EXPECT_EQ(b.status()[0], '4');
  // "90" closes (the engine's "42" through the end-of-call mapping) and
  // sets "C"; then everything works again.
  EXPECT_EQ(call("90", r), "016");
  EXPECT_EQ(b.status(), "42");
  EXPECT_EQ(b.state(kState), 'C');
  EXPECT_EQ(call("31", r), "000");
  EXPECT_EQ(r.str().substr(0, 4), "A001");
  EXPECT_EQ(kalvoio_cancel("NOSUCHIO"), -1);
  EXPECT_EQ(kalvoio_cancel(nullptr), -1);
  // After a cancel the engine has the file closed: another open of it for
  // output (which needs it to itself) succeeds.
  kalvoio_cancel_all();
  b.set_state(kState, 'C');
  EXPECT_EQ(call("15", r), "000");
}

}  // namespace
