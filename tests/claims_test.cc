// What the claim and ledger entries (CLAIMIO, CLMHIO, CLMSIO, EMCHIO,
// CREDIO, DEBITIO, CRSPIO, DAYSIO, STMTHIO) do beyond the module template
// (whose promises to every entry are entry_template_test.cc's), through the
// entries libkalvoio.so exports: CLAIMIO's archive, CREDIO's and DEBITIO's
// own opens and second record views, and the sharing of the files opened
// with lock mode none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "entry_table.h"
#include "entry_test_util.h"
#include "io_test_util.h"
#include "kalvoio.h"
#include "tests/storage_under_test.h"

namespace {

using kalvoio::testing::call_entry;
using kalvoio::testing::LockHolder;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchEntryTest;

using Entry = kalvoio::testing::EntryInfo;
using kalvoio::testing::entry;
using kalvoio::testing::kEntries;

const Entry& kClaimio = entry("CLAIMIO");
const Entry& kClmhio = entry("CLMHIO");
const Entry& kClmsio = entry("CLMSIO");
const Entry& kEmchio = entry("EMCHIO");
const Entry& kCredio = entry("CREDIO");
const Entry& kDebitio = entry("DEBITIO");

// The prime key of record number `n`: "K" and digits, the key's length.
std::string key(const Entry& e, int n) {
  std::string d = std::to_string(n);
  return "K" + std::string(e.keys[0].len - 1 - d.size(), '0') + d;
}

class ClaimsTest : public ScratchEntryTest {
 protected:
  // One call of `e` with function `fn` after resetting the return code. A
  // call may change only the outcome fields, IO-FILE-PATH and the entry's
  // own positions, and nothing past the record.
  std::string call(const Entry& e, const char* fn, Record& r) {
    return call_entry(b, e.fn, e.name, fn, r, e.positions());
  }
  // Record `n` with `body` everywhere but its keys; each alternate key
  // holds a value of its own per record.
  Record rec(const Entry& e, int n, char body) {
    Record r(e.len);
    r.fill("", body);
    r.put(e.keys[0].pos, key(e, n));
    for (int a = 1; a < e.key_count; ++a)
      r.put(e.keys[a].pos,
            std::string(e.keys[a].len, static_cast<char>('a' + n)));
    return r;
  }
  // A record holding only the prime key of `n`, `fill` elsewhere.
  Record key_only(const Entry& e, int n, char fill = '.') {
    Record r(e.len);
    r.fill("", fill);
    r.put(e.keys[0].pos, key(e, n));
    return r;
  }
  // Creates the file of `e` with records 1..n (body '0' + n), closed.
  void load(const Entry& e, int n) {
    Record r(e.len);
    ASSERT_EQ(call(e, "15", r), "000");
    for (int k = 1; k <= n; ++k) {
      r = rec(e, k, static_cast<char>('0' + k));
      ASSERT_EQ(call(e, "40", r), "000") << k;
    }
    ASSERT_EQ(call(e, "90", r), "000");
  }
  std::string prime(const Entry& e, const Record& r) const {
    return r.str().substr(e.keys[0].pos - 1, e.keys[0].len);
  }
};

std::string entry_name(const ::testing::TestParamInfo<const Entry*>& i) {
  return i.param->name;
}

// ------------------------------------------------------------- CLAIMIO

using ClaimioTest = ClaimsTest;

// The claim file holds claims 1-3; the archive beside it holds claims 1-4
// with bodies of their own.
TEST_F(ClaimioTest, ArchiveOpenReadAndCloseOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const Entry& e = kClaimio;
  load(e, 4);
  Record r(e.len);
  for (int n = 1; n <= 4; ++n) {
    r = rec(e, n, 'a');
    ASSERT_EQ(call(e, "50", r), "000");
  }
  ASSERT_EQ(call(e, "90", r), "000");
  std::filesystem::copy_file(path(e), dir.path() + "ARCLAIM.DAT");
  load(e, 3);

  // "17" while the claim file is open for input and output: it is closed,
  // the archive opened.
  ASSERT_EQ(call(e, "11", r), "000");
  ASSERT_EQ(call(e, "17", r), "000");
  EXPECT_EQ(b.state(539), 'C');
  EXPECT_EQ(b.state(578), 'I');
  EXPECT_EQ(b.file_path(), path(e).substr(0, 24));
  // The reads work on the archive, without an open of the claim file.
  Record q = key_only(e, 4);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 4, 'a').str());
  EXPECT_EQ(b.state(539), 'C');
  q = key_only(e, 2);
  ASSERT_EQ(call(e, "20", q), "000");
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(q.str(), rec(e, 2, 'a').str());
  ASSERT_EQ(call(e, "32", q), "000");
  EXPECT_EQ(q.str(), rec(e, 1, 'a').str());
  q.put(343, std::string(8, 'a' + 3));
  ASSERT_EQ(call(e, "21", q), "000");
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(q.str(), rec(e, 3, 'a').str());
  ASSERT_EQ(call(e, "33", q), "000");
  EXPECT_EQ(q.str(), rec(e, 2, 'a').str());
  // Writing is refused by the engine: the archive is open for input.
  r = rec(e, 5, 'w');
  EXPECT_EQ(call(e, "40", r), "016");
  EXPECT_EQ(b.status(), "48");
  r = rec(e, 1, 'w');
  EXPECT_EQ(call(e, "50", r), "016");
  EXPECT_EQ(b.status(), "49");
  EXPECT_EQ(call(e, "60", r), "016");
  EXPECT_EQ(b.status(), "49");
  // The definition is open: the opens of the claim file fail, a second "17"
  // is refused.
  EXPECT_EQ(call(e, "10", r), "018");
  EXPECT_EQ(b.status(), "41");
  EXPECT_EQ(call(e, "17", r), "014");
  EXPECT_EQ(b.state(539), 'C');
  EXPECT_EQ(b.state(578), 'I');
  // "90" closes the archive.
  ASSERT_EQ(call(e, "90", r), "000");
  EXPECT_EQ(b.state(578), 'C');
  EXPECT_EQ(b.state(539), 'C');
  EXPECT_EQ(call(e, "90", r), "015");
  // The claim file again, unchanged by all of it.
  q = key_only(e, 1);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 1, '1').str());
  EXPECT_EQ(b.state(539), 'I');
  q = key_only(e, 4);
  EXPECT_EQ(call(e, "30", q), "004");
  // And the archive once more, with nothing of the earlier open left.
  ASSERT_EQ(call(e, "17", r), "000");
  EXPECT_EQ(b.state(539), 'C');
  q = key_only(e, 1);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 1, 'a').str());
  ASSERT_EQ(call(e, "90", r), "000");
  EXPECT_EQ(b.state(578), 'C');
}

TEST_F(ClaimioTest, ArchiveMissing) {
  const Entry& e = kClaimio;
  load(e, 2);
  Record r = key_only(e, 1);
  ASSERT_EQ(call(e, "30", r), "000");
  EXPECT_EQ(b.state(539), 'I');
  EXPECT_EQ(call(e, "17", r), "002");
  EXPECT_EQ(b.detail(), "35   ");
  EXPECT_EQ(b.state(539), 'C');
  EXPECT_EQ(b.state(578), 'C');
  // The claim file was closed by "17": its next read opens it again.
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(prime(e, r), key(e, 1));
  EXPECT_EQ(b.state(539), 'I');
}

// "31" reads only when its implicit open left the status at "00": a caller
// that put "C" back while the file is open gets the engine's "41".
TEST_F(ClaimioTest, ReadNextAfterAnOpenTheEngineRefused) {
  const Entry& e = kClaimio;
  load(e, 2);
  Record r(e.len);
  ASSERT_EQ(call(e, "10", r), "000");
  b.set_state(539, 'C');
  r.fill("", '?');
  std::string before = r.str();
  EXPECT_EQ(call(e, "31", r), "018");
  EXPECT_EQ(b.status(), "41");
  EXPECT_EQ(r.str(), before);
  EXPECT_EQ(b.state(539), 'C');
}

// ------------------------------------------------------ CREDIO, DEBITIO

using LedgerTest = ClaimsTest;

TEST_F(LedgerTest, CredioOpensForInputAndOutput) {
  const Entry& e = kCredio;
  load(e, 3);
  Record r(e.len);
  ASSERT_EQ(call(e, "10", r), "000");
  EXPECT_EQ(b.state(541), 'D');
  Record q = key_only(e, 2);
  ASSERT_EQ(call(e, "20", q), "000");
  // "40" writes on the open file: no reopen, so the position stays.
  r = rec(e, 7, '7');
  ASSERT_EQ(call(e, "40", r), "000");
  EXPECT_EQ(b.state(541), 'D');
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(prime(e, q), key(e, 2));
  EXPECT_EQ(call(e, "13", r), "014");
  EXPECT_EQ(b.state(541), 'D');
}

// Position 580, which the library never sets: anything but "C" there makes
// the opens close first.
TEST_F(LedgerTest, CredioSecondPosition) {
  const Entry& e = kCredio;
  load(e, 2);
  Record r(e.len);
  b.set_state(580, 'X');
  // Closed: the close reports "015", and the open still goes ahead.
  EXPECT_EQ(call(e, "10", r), "015");
  EXPECT_EQ(b.state(541), 'D');
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(prime(e, r), key(e, 1));
  // Open: closed and opened again, from the first record.
  ASSERT_EQ(call(e, "11", r), "000");
  EXPECT_EQ(b.state(541), 'D');
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(prime(e, r), key(e, 1));
  ASSERT_EQ(call(e, "13", r), "000");
  EXPECT_EQ(b.state(541), 'S');
  EXPECT_EQ(b.state(580), 'X');
  // With "C" there, the opens are refused on an open file.
  b.set_state(580, 'C');
  EXPECT_EQ(call(e, "10", r), "014");
}

struct ViewCase {
  const Entry* e;
  size_t view_len;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.e->name; }

class SecondView : public ClaimsTest,
                   public ::testing::WithParamInterface<ViewCase> {};

TEST_P(SecondView, ReadInFileOrderAndClosed) {
  const Entry& e = *GetParam().e;
  const size_t vlen = GetParam().view_len;
  load(e, 3);
  Record r(e.len);
  ASSERT_EQ(call(e, "13", r), "000");
  EXPECT_EQ(b.state(e.state), 'S');
  std::vector<std::string> got;
  while (call(e, "31", r) == "000") got.push_back(r.str());
  EXPECT_EQ(b.rc(), "008");
  EXPECT_EQ(b.status(), "10");
  ASSERT_EQ(got.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    std::string want = rec(e, n, static_cast<char>('0' + n)).str();
    want.replace(vlen, e.len - vlen, e.len - vlen, ' ');
    EXPECT_EQ(got[n - 1], want) << n;
  }
  // The indexed file is not open: no implicit open in state "S".
  Record q = key_only(e, 1);
  EXPECT_EQ(call(e, "30", q), "016");
  EXPECT_EQ(b.status(), "47");
  q = rec(e, 8, '8');
  EXPECT_EQ(call(e, "40", q), "016");
  EXPECT_EQ(b.status(), "48");
  EXPECT_EQ(call(e, "10", r), "014");
  // "90" closes the view.
  ASSERT_EQ(call(e, "90", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(call(e, "90", r), "015");
  ASSERT_EQ(call(e, "13", r), "000");
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(r.str(), got[0]);
  ASSERT_EQ(call(e, "90", r), "000");
  // The indexed file afterwards, and the view after it.
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(r.str(), rec(e, 1, '1').str());
  ASSERT_EQ(call(e, "90", r), "000");
  ASSERT_EQ(call(e, "13", r), "000");
}

std::string view_name(const ::testing::TestParamInfo<ViewCase>& i) {
  return i.param.e->name;
}

INSTANTIATE_TEST_SUITE_P(Claims, SecondView,
                         ::testing::Values(ViewCase{&kCredio, 124},
                                           ViewCase{&kDebitio, 160}),
                         view_name);

TEST_F(LedgerTest, DebitioSecondOpenForInputOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const Entry& e = kDebitio;
  load(e, 3);
  Record r(e.len);
  // "14" while the debit file is open for input and output.
  r = rec(e, 1, 'u');
  ASSERT_EQ(call(e, "50", r), "000");
  EXPECT_EQ(b.state(543), 'D');
  ASSERT_EQ(call(e, "14", r), "000");
  EXPECT_EQ(b.state(543), 'C');
  EXPECT_EQ(b.state(579), 'I');
  // The reads work on the file "14" opened, from its first record.
  Record q(e.len);
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(q.str(), rec(e, 1, 'u').str());
  q = key_only(e, 3);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 3, '3').str());
  ASSERT_EQ(call(e, "32", q), "000");
  EXPECT_EQ(q.str(), rec(e, 2, '2').str());
  ASSERT_EQ(call(e, "32", q), "000");
  EXPECT_EQ(prime(e, q), key(e, 1));
  q.put(111, std::string(8, 'a' + 2));
  ASSERT_EQ(call(e, "22", q), "000");
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(prime(e, q), key(e, 2));
  EXPECT_EQ(b.state(543), 'C');
  // Writing is refused by the engine, the other opens by the open file.
  r = rec(e, 4, 'w');
  EXPECT_EQ(call(e, "40", r), "016");
  EXPECT_EQ(b.status(), "48");
  EXPECT_EQ(call(e, "60", r = key_only(e, 1)), "016");
  EXPECT_EQ(b.status(), "49");
  for (const char* fn : {"10", "11", "14"}) {
    EXPECT_EQ(call(e, fn, r), "018") << fn;
    EXPECT_EQ(b.status(), "41") << fn;
  }
  EXPECT_EQ(b.state(579), 'I');
  // "90" closes it and sets 579 back to "C".
  ASSERT_EQ(call(e, "90", r), "000");
  EXPECT_EQ(b.state(579), 'C');
  EXPECT_EQ(b.state(543), 'C');
  EXPECT_EQ(call(e, "90", r), "015");
  ASSERT_EQ(call(e, "10", r), "000");
  EXPECT_EQ(b.state(543), 'I');
  ASSERT_EQ(call(e, "90", r), "000");

  // "14" while the view is open closes the view first.
  ASSERT_EQ(call(e, "13", r), "000");
  ASSERT_EQ(call(e, "14", r), "000");
  EXPECT_EQ(b.state(543), 'C');
  EXPECT_EQ(b.state(579), 'I');
  ASSERT_EQ(call(e, "90", r), "000");
  ASSERT_EQ(call(e, "13", r), "000");
  ASSERT_EQ(call(e, "90", r), "000");

  // "14" on a missing file: "002", 579 as it was.
  std::filesystem::remove(path(e));
  EXPECT_EQ(call(e, "14", r), "002");
  EXPECT_EQ(b.detail(), "35   ");
  EXPECT_EQ(b.state(579), 'C');
}

// After DEBITIO's "14" (and CLAIMIO's "17") the file is open for input
// under the second position while the first reads "C". The write, the
// rewrite and the delete still try their implicit open for input and
// output: the engine refuses it ("41") and the open-failure mapping blanks
// IO-STATUS-EXT, so a stale extension from an earlier call never survives;
// then the operation meets the file open for input.
struct SecondOpenCase {
  const Entry* e;
  const char* open;  // "14" or "17"
  const char* fn;
  int n;  // the record's number: 1 is on file, 9 is not
  const char* rc;
  const char* status;
};

void PrintTo(const SecondOpenCase& c, std::ostream* os) {
  *os << c.e->name << " " << c.open << " " << c.fn << " " << c.n;
}

class WriteAfterSecondOpen
    : public ClaimsTest,
      public ::testing::WithParamInterface<SecondOpenCase> {};

TEST_P(WriteAfterSecondOpen, TriesItsOpenAndBlanksTheExtensionOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const SecondOpenCase& c = GetParam();
  const Entry& e = *c.e;
  load(e, 3);
  if (&e == &kClaimio)
    std::filesystem::copy_file(path(e), dir.path() + "ARCLAIM.DAT");
  Record r(e.len);
  ASSERT_EQ(call(e, c.open, r), "000");
  ASSERT_EQ(b.state(e.state), 'C');
  ASSERT_EQ(b.state(e.second), 'I');
  // A stale extension, as an earlier call of any entry may leave it.
  b.set(55, "074");
  r = rec(e, c.n, 'w');
  const std::string sent = r.str();
  EXPECT_EQ(call(e, c.fn, r), c.rc);
  EXPECT_EQ(b.status(), c.status);
  EXPECT_EQ(b.ext(), "   ");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(b.state(e.second), 'I');
  EXPECT_EQ(r.str(), sent);
  // Nothing changed on file; the reads still act on the open file.
  for (int n = 1; n <= 3; ++n) {
    Record q = key_only(e, n);
    ASSERT_EQ(call(e, "30", q), "000") << n;
    EXPECT_EQ(q.str(), rec(e, n, static_cast<char>('0' + n)).str());
  }
  Record q = key_only(e, 9);
  EXPECT_EQ(call(e, "30", q), "004");
  EXPECT_EQ(b.state(e.state), 'C');
}

std::string second_open_name(
    const ::testing::TestParamInfo<SecondOpenCase>& i) {
  return std::string(i.param.e->name) + "_" + i.param.fn + "_" +
         (i.param.n == 9 ? "missing" : "on_file");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Claims, WriteAfterSecondOpen,
    ::testing::Values(
        SecondOpenCase{&kDebitio, "14", "40", 9, "016", "48"},
        SecondOpenCase{&kDebitio, "14", "50", 9, "004", "23"},
        SecondOpenCase{&kDebitio, "14", "50", 1, "016", "49"},
        SecondOpenCase{&kDebitio, "14", "60", 1, "016", "49"},
        SecondOpenCase{&kClaimio, "17", "40", 9, "016", "48"},
        SecondOpenCase{&kClaimio, "17", "50", 9, "004", "23"},
        SecondOpenCase{&kClaimio, "17", "50", 1, "016", "49"},
        SecondOpenCase{&kClaimio, "17", "60", 1, "016", "49"}),
    second_open_name);
// clang-format on

// The case as a caller meets it, in a fresh process: DEBITIO "15" and
// "14", then APSUMIO "30" with a data directory too long for its path
// area, which leaves IO-STATUS-EXT "074", then DEBITIO "50" of a key that
// is not on file.
TEST_F(LedgerTest, DebitioRewriteAfterSecondOpenLeavesNoStaleExtension) {
  const Entry& e = kDebitio;
  ASSERT_GT(dir.path().size(), 15u);
  Record r(e.len);
  ASSERT_EQ(call(e, "15", r), "000");
  ASSERT_EQ(call(e, "14", r), "000");
  Record sum(2648);
  b.reset("30");
  b.set_state(615, 'C');
  EXPECT_EQ(APSUMIO(b.c(), sum.r()), 0);
  ASSERT_EQ(b.rc(), "018");
  ASSERT_EQ(b.ext(), "074");
  r = rec(e, 9, 'w');
  EXPECT_EQ(call(e, "50", r), "004");
  EXPECT_EQ(b.detail(), "23   ");
  EXPECT_EQ(b.state(543), 'C');
  EXPECT_EQ(b.state(579), 'I');
}

// -------------------------------------------------- lock mode none (V8)

class LockModeNone : public ClaimsTest,
                     public ::testing::WithParamInterface<const Entry*> {
 protected:
  // Another process with the file open through the entry ("10" or "11").
  std::string other_opens(const Entry& e, const char* fn) {
    holder_ = std::make_unique<LockHolder>(
        CLAIMS_OPEN_HOLDER, std::vector<std::string>{e.name, dir.path(), fn});
    return holder_->first_line();
  }
  void other_closes() { holder_.reset(); }
  std::unique_ptr<LockHolder> holder_;
};

TEST_P(LockModeNone, SharedOnlyForReading) {
  const Entry& e = *GetParam();
  load(e, 2);
  Record r = key_only(e, 1);
  // The other process has the file open for input and output: no open here.
  ASSERT_EQ(other_opens(e, "11"), "000 00   ");
  for (const char* fn : {"10", "30", "40"}) {
    EXPECT_EQ(call(e, fn, r), "018") << fn;
    EXPECT_EQ(b.detail(), "9/065") << fn;
    EXPECT_EQ(b.state(e.state), 'C') << fn;
  }
  other_closes();
  // For input: others may read too, but not write.
  ASSERT_EQ(other_opens(e, "10"), "000 00   ");
  ASSERT_EQ(call(e, "30", r), "000");
  EXPECT_EQ(b.state(e.state), 'I');
  r = rec(e, 1, 'r');
  EXPECT_EQ(call(e, "50", r), "018");
  EXPECT_EQ(b.detail(), "9/065");
  EXPECT_EQ(b.state(e.state), 'C');
  other_closes();
  // Alone, the locked rewrite goes through.
  r = rec(e, 1, 'r');
  ASSERT_EQ(call(e, "50", r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
  // While this process writes, the other one cannot open it at all.
  EXPECT_EQ(other_opens(e, "10"), "018 9/065");
  other_closes();
  ASSERT_EQ(call(e, "90", r), "000");
  Record q = key_only(e, 1);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 1, 'r').str());
}

INSTANTIATE_TEST_SUITE_P(Claims, LockModeNone,
                         ::testing::Values(&kClmhio, &kEmchio), entry_name);

TEST_F(ClaimsTest, ManualLockModeSharesForWriting) {
  const Entry& e = kClmsio;
  load(e, 2);
  LockHolder other(CLAIMS_OPEN_HOLDER, {e.name, dir.path(), "11"});
  ASSERT_EQ(other.first_line(), "000 00   ");
  Record r = rec(e, 3, '3');
  EXPECT_EQ(call(e, "40", r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
}

}  // namespace
