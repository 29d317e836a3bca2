// The claim and ledger entries (CLAIMIO, CLMHIO, CLMSIO, EMCHIO, CREDIO,
// DEBITIO, CRSPIO, DAYSIO, STMTHIO) through the entries libkalvoio.so
// exports: what they share, table-driven over the entries, then each
// entry's own operations, the sharing of the lock-mode-none files and the
// record locks with a second process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "entry_test_util.h"
#include "io_test_util.h"
#include "kalvoio.h"

namespace {

using kalvoio::testing::call_entry;
using kalvoio::testing::EntryTest;
using kalvoio::testing::LockHolder;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchDir;

using EntryFn = kalvoio_entry_fn;

struct Key {
  size_t pos;  // 1-based
  size_t len;
};

struct Entry {
  const char* name;
  EntryFn fn;
  const char* file;
  size_t len;
  int state;       // IO-OPEN-STATE position
  int second = 0;  // the second position the entry sets (0: none)
  Key key0;
  int alt_count = 0;
  Key alt[2] = {};        // alternate keys 1 and 2
  char open_for_20;       // the letter "20" leaves on a closed file
  char open_for_reading;  // the letter "30" leaves on a closed file
  bool has_32 = false;
  const char* not_accepted;  // codes answered with "001", by twos
};

const Entry kClaimio{.name = "CLAIMIO",
                     .fn = CLAIMIO,
                     .file = "CLAIM.DAT",
                     .len = 384,
                     .state = 539,
                     .second = 578,
                     .key0 = {1, 14},
                     .alt_count = 1,
                     .alt = {{343, 8}},
                     .open_for_20 = 'I',
                     .open_for_reading = 'I',
                     .has_32 = true,
                     .not_accepted = "12131422344185"};
const Entry kClmhio{.name = "CLMHIO",
                    .fn = CLMHIO,
                    .file = "CLAIMHLD.DAT",
                    .len = 26,
                    .state = 557,
                    .key0 = {1, 18},
                    .open_for_20 = 'D',
                    .open_for_reading = 'I',
                    .not_accepted = "1213172132"};
const Entry kClmsio{.name = "CLMSIO",
                    .fn = CLMSIO,
                    .file = "CLMSUSP.DAT",
                    .len = 40,
                    .state = 581,
                    .key0 = {1, 14},
                    .alt_count = 1,
                    .alt = {{15, 8}},
                    .open_for_20 = 'D',
                    .open_for_reading = 'I',
                    .not_accepted = "12132232"};
const Entry kEmchio{.name = "EMCHIO",
                    .fn = EMCHIO,
                    .file = "EMCHOLD.DAT",
                    .len = 48,
                    .state = 564,
                    .key0 = {1, 42},
                    .open_for_20 = 'D',
                    .open_for_reading = 'I',
                    .not_accepted = "12142132"};
// CREDIO's second position (580) is only tested, never set.
const Entry kCredio{.name = "CREDIO",
                    .fn = CREDIO,
                    .file = "CREDIT.DAT",
                    .len = 132,
                    .state = 541,
                    .key0 = {1, 16},
                    .alt_count = 2,
                    .alt = {{17, 16}, {87, 8}},
                    .open_for_20 = 'D',
                    .open_for_reading = 'D',
                    .has_32 = true,
                    .not_accepted = "1214173385"};
const Entry kDebitio{.name = "DEBITIO",
                     .fn = DEBITIO,
                     .file = "DEBIT.DAT",
                     .len = 172,
                     .state = 543,
                     .second = 579,
                     .key0 = {1, 16},
                     .alt_count = 2,
                     .alt = {{121, 8}, {111, 8}},
                     .open_for_20 = 'I',
                     .open_for_reading = 'I',
                     .has_32 = true,
                     .not_accepted = "121733"};
const Entry kCrspio{.name = "CRSPIO",
                    .fn = CRSPIO,
                    .file = "CRSPLIT.DAT",
                    .len = 28,
                    .state = 583,
                    .key0 = {1, 20},
                    .open_for_20 = 'D',
                    .open_for_reading = 'I',
                    .not_accepted = "1213213233"};
const Entry kDaysio{.name = "DAYSIO",
                    .fn = DAYSIO,
                    .file = "DAYSTAT.DAT",
                    .len = 50,
                    .state = 558,
                    .key0 = {1, 26},
                    .open_for_20 = 'D',
                    .open_for_reading = 'I',
                    .not_accepted = "1213172132"};
const Entry kStmthio{.name = "STMTHIO",
                     .fn = STMTHIO,
                     .file = "STMTHIST.DAT",
                     .len = 246,
                     .state = 582,
                     .key0 = {1, 8},
                     .alt_count = 1,
                     .alt = {{9, 20}},
                     .open_for_20 = 'D',
                     .open_for_reading = 'I',
                     .has_32 = true,
                     .not_accepted = "1213222333"};

void PrintTo(const Entry* e, std::ostream* os) { *os << e->name; }

const Entry* const kAll[] = {&kClaimio, &kClmhio, &kClmsio, &kEmchio, &kCredio,
                             &kDebitio, &kCrspio, &kDaysio, &kStmthio};

// The prime key of record number `n`: "K" and digits, the key's length.
std::string key(const Entry& e, int n) {
  std::string d = std::to_string(n);
  return "K" + std::string(e.key0.len - 1 - d.size(), '0') + d;
}

// The engine's key list for the lock holder: offset:length:duplicates.
std::string key_list(const Entry& e) {
  std::string s = "0:" + std::to_string(e.key0.len) + ":0";
  for (int i = 0; i < e.alt_count; ++i)
    s += "," + std::to_string(e.alt[i].pos - 1) + ":" +
         std::to_string(e.alt[i].len) + ":1";
  return s;
}

class ClaimsTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    b.set_dir(dir.path());
    for (const Entry* e : kAll) {
      b.set_state(e->state, 'C');
      if (e->second) b.set_state(e->second, 'C');
    }
    b.set_state(580, 'C');
  }

  // One call of `e` with function `fn` after resetting the return code. A
  // call may change only the outcome fields, IO-FILE-PATH and the entry's
  // own positions, and nothing past the record.
  std::string call(const Entry& e, const char* fn, Record& r) {
    std::vector<int> mine = {e.state};
    if (e.second) mine.push_back(e.second);
    return call_entry(b, e.fn, e.name, fn, r, mine);
  }
  // Record `n` with `body` everywhere but its keys; alternate key i holds
  // alt[i] repeated, or a value of its own per record.
  Record rec(const Entry& e, int n, char body, const std::string& alt = "") {
    Record r(e.len);
    r.fill("", body);
    r.put(e.key0.pos, key(e, n));
    for (int i = 0; i < e.alt_count; ++i) {
      char c = i < static_cast<int>(alt.size()) ? alt[i]
                                                : static_cast<char>('a' + n);
      r.put(e.alt[i].pos, std::string(e.alt[i].len, c));
    }
    return r;
  }
  // A record holding only the prime key of `n`, `fill` elsewhere.
  Record key_only(const Entry& e, int n, char fill = '.') {
    Record r(e.len);
    r.fill("", fill);
    r.put(e.key0.pos, key(e, n));
    return r;
  }
  std::string path(const Entry& e) const { return dir.path() + e.file; }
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
    return r.str().substr(e.key0.pos - 1, e.key0.len);
  }

  ScratchDir dir;
};

// ----------------------------------------------- what every entry shares

class EveryEntry : public ClaimsTest,
                   public ::testing::WithParamInterface<const Entry*> {};

std::string entry_name(const ::testing::TestParamInfo<const Entry*>& i) {
  return i.param->name;
}

TEST_P(EveryEntry, CreateWriteReadRewriteDeleteClose) {
  const Entry& e = *GetParam();
  Record r(e.len);
  ASSERT_EQ(call(e, "15", r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_TRUE(std::filesystem::exists(path(e)));
  EXPECT_EQ(b.file_path(), path(e).substr(0, 24));
  // "40" on a closed file opens it for input and output.
  for (int k : {3, 1, 2}) {
    r = rec(e, k, static_cast<char>('0' + k));
    ASSERT_EQ(call(e, "40", r), "000") << k;
    EXPECT_EQ(b.status(), "00");
  }
  EXPECT_EQ(b.state(e.state), 'D');
  r = rec(e, 1, 'z');
  EXPECT_EQ(call(e, "40", r), "004");
  EXPECT_EQ(b.status(), "22");
  for (const char* fn : {"10", "11", "15"}) EXPECT_EQ(call(e, fn, r), "014");
  ASSERT_EQ(call(e, "90", r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(call(e, "90", r), "015");

  // "30" on a closed file opens it as the entry's "10" does.
  Record q = key_only(e, 2);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), rec(e, 2, '2').str());
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
  q = key_only(e, 9, '?');
  EXPECT_EQ(call(e, "30", q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), key_only(e, 9, '?').str());

  // "50" replaces a record (a file open for input is reopened first).
  r = rec(e, 2, 'n');
  EXPECT_EQ(call(e, "50", r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
  r = rec(e, 9, 'n');
  EXPECT_EQ(call(e, "50", r), "004");
  EXPECT_EQ(b.status(), "23");
  // "60" takes only the prime key.
  r = key_only(e, 1, '#');
  EXPECT_EQ(call(e, "60", r), "000");
  EXPECT_EQ(call(e, "60", r), "004");
  EXPECT_EQ(b.status(), "23");
  ASSERT_EQ(call(e, "90", r), "000");

  // "20" on a closed file, then "31" from there to the end.
  q = key_only(e, 2);
  ASSERT_EQ(call(e, "20", q), "000");
  EXPECT_EQ(b.state(e.state), e.open_for_20);
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(q.str(), rec(e, 2, 'n').str());
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(q.str(), rec(e, 3, '3').str());
  EXPECT_EQ(call(e, "31", q), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(q.str(), rec(e, 3, '3').str());
  q = key_only(e, 9);
  EXPECT_EQ(call(e, "20", q), "004");
  EXPECT_EQ(b.status(), "23");
  ASSERT_EQ(call(e, "90", q), "000");
  // "31" on a closed file starts at the first record.
  ASSERT_EQ(call(e, "31", q), "000");
  EXPECT_EQ(prime(e, q), key(e, 2));
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
}

TEST_P(EveryEntry, RefusedAndUnacceptedCallsDoNothing) {
  const Entry& e = *GetParam();
  load(e, 3);
  Record r(e.len);
  ASSERT_EQ(call(e, "31", r), "000");
  char open = b.state(e.state);
  for (const char* c = e.not_accepted; *c; c += 2) {
    std::string fn(c, 2);
    EXPECT_EQ(call(e, fn.c_str(), r), "001") << fn;
    EXPECT_EQ(b.state(e.state), open) << fn;
  }
  // A call that begins with "008" is refused with "900".
  b.set(47, "008");
  b.set(71, "31");
  b.set(53, "10");
  b.snapshot();
  EXPECT_EQ(e.fn(b.c(), r.r()), 0);
  EXPECT_EQ(b.rc(), "900");
  EXPECT_EQ(b.status(), "00");
  EXPECT_TRUE(b.untouched_except({}));
  // The position was kept through all of it.
  ASSERT_EQ(call(e, "31", r), "000");
  EXPECT_EQ(prime(e, r), key(e, 2));
}

TEST_P(EveryEntry, MissingFile) {
  const Entry& e = *GetParam();
  Record r = key_only(e, 1);
  for (const char* fn : {"10", "11", "20", "30", "31", "40"}) {
    EXPECT_EQ(call(e, fn, r), "002") << fn;
    EXPECT_EQ(b.detail(), "35   ") << fn;
    EXPECT_EQ(b.state(e.state), 'C') << fn;
  }
  EXPECT_FALSE(std::filesystem::exists(path(e)));
}

INSTANTIATE_TEST_SUITE_P(Claims, EveryEntry, ::testing::ValuesIn(kAll),
                         entry_name);

// ------------------------------------- alternate keys and read previous

struct AltCase {
  const Entry* e;
  int alt;  // 0: key 1 ("21"), 1: key 2 ("22")
};

void PrintTo(const AltCase& c, std::ostream* os) {
  *os << c.e->name << " key " << c.alt + 1;
}

class AlternateKey : public ClaimsTest,
                     public ::testing::WithParamInterface<AltCase> {};

// Five records whose alternate key under test reads B A B C B for records
// 1 to 5, written in the order 5 1 3 2 4; the other alternate key runs the
// other way, so that following it would give another order.
TEST_P(AlternateKey, DuplicatesInKeyOrderForwardsAndBackwards) {
  const Entry& e = *GetParam().e;
  const int alt = GetParam().alt;
  const char values[] = {0, 'B', 'A', 'B', 'C', 'B'};
  auto make = [&](int n) {
    std::string a(2, static_cast<char>('Z' - n));
    a[alt] = values[n];
    return rec(e, n, static_cast<char>('0' + n), a);
  };
  Record r(e.len);
  ASSERT_EQ(call(e, "15", r), "000");
  for (int n : {5, 1, 3, 2, 4}) {
    r = make(n);
    // A second record with the same value: "02", mapped to "000".
    ASSERT_EQ(call(e, "40", r), "000") << n;
    EXPECT_EQ(b.status(), n == 1 || n == 3 ? "02" : "00") << n;
    EXPECT_EQ(b.ext(), "   ") << n;
  }
  ASSERT_EQ(call(e, "90", r), "000");

  // Position on "B" (closed: opened as "10" opens it), then read next.
  Record q(e.len);
  q.fill("", '.');
  q.put(e.alt[alt].pos, std::string(e.alt[alt].len, 'B'));
  ASSERT_EQ(call(e, alt == 0 ? "21" : "22", q), "000");
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
  std::vector<int> forward;
  while (call(e, "31", q) == "000") {
    for (int n = 1; n <= 5; ++n)
      if (q.str() == make(n).str()) forward.push_back(n);
  }
  EXPECT_EQ(b.rc(), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(forward, (std::vector<int>{5, 1, 3, 4}));
  if (e.has_32) {
    // From the end, "32" goes back through every record in descending
    // order, the records that share a value in the reverse of their order.
    std::vector<int> backward;
    while (call(e, "32", q) == "000") {
      for (int n = 1; n <= 5; ++n)
        if (q.str() == make(n).str()) backward.push_back(n);
    }
    EXPECT_EQ(b.rc(), "008");
    EXPECT_EQ(b.status(), "10");
    EXPECT_EQ(backward, (std::vector<int>{4, 3, 1, 5, 2}));
  }
  // A value beyond every record.
  q.put(e.alt[alt].pos, std::string(e.alt[alt].len, 'D'));
  EXPECT_EQ(call(e, alt == 0 ? "21" : "22", q), "004");
  EXPECT_EQ(b.status(), "23");
}

std::string alt_name(const ::testing::TestParamInfo<AltCase>& i) {
  return std::string(i.param.e->name) + "_key" +
         std::to_string(i.param.alt + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, AlternateKey,
    ::testing::Values(AltCase{&kClaimio, 0}, AltCase{&kClmsio, 0},
                      AltCase{&kCredio, 0}, AltCase{&kCredio, 1},
                      AltCase{&kDebitio, 0}, AltCase{&kDebitio, 1},
                      AltCase{&kStmthio, 0}),
    alt_name);

class ReadPrevious : public ClaimsTest,
                     public ::testing::WithParamInterface<const Entry*> {};

// "32" (and CLAIMIO's "33") on a closed file opens it as "10" does; after
// "20" it delivers the record positioned on and then the ones before it.
TEST_P(ReadPrevious, BackwardsFromAPosition) {
  const Entry& e = *GetParam();
  load(e, 4);
  std::vector<std::string> codes = {"32"};
  if (&e == &kClaimio) codes.push_back("33");
  for (const std::string& fn : codes) {
    Record q = key_only(e, 3);
    ASSERT_EQ(call(e, "20", q), "000") << fn;
    for (int n : {3, 2, 1}) {
      ASSERT_EQ(call(e, fn.c_str(), q), "000") << fn;
      EXPECT_EQ(q.str(), rec(e, n, static_cast<char>('0' + n)).str()) << fn;
    }
    EXPECT_EQ(call(e, fn.c_str(), q), "008") << fn;
    EXPECT_EQ(b.status(), "10") << fn;
    ASSERT_EQ(call(e, "90", q), "000");
  }
  b.set_state(e.state, 'C');
  Record q(e.len);
  ASSERT_EQ(call(e, "20", q = key_only(e, 2)), "000");
  ASSERT_EQ(call(e, "90", q), "000");
  // The first read on a closed file: before the first record.
  EXPECT_EQ(call(e, "32", q), "008");
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
}

INSTANTIATE_TEST_SUITE_P(Claims, ReadPrevious,
                         ::testing::Values(&kClaimio, &kCredio, &kDebitio,
                                           &kStmthio),
                         entry_name);

// ------------------------------------------------------------- CLAIMIO

using ClaimioTest = ClaimsTest;

// The claim file holds claims 1-3; the archive beside it holds claims 1-4
// with bodies of their own.
TEST_F(ClaimioTest, ArchiveOpenReadAndClose) {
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

TEST_F(LedgerTest, DebitioSecondOpenForInput) {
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

// ------------------------------------------------------- record locks

struct LockCase {
  const Entry* e;
  const char* fn;         // the read (or "50") that meets record 2 locked
  bool waits;             // with the retry-on-lock flag on
  bool after_30 = false;  // a "30" of record 1 first, in the same open
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.e->name << " " << c.fn;
}

class RecordLock : public ClaimsTest,
                   public ::testing::WithParamInterface<LockCase> {};

TEST_P(RecordLock, WaitsOrReportsTheLock) {
  const LockCase& c = GetParam();
  const Entry& e = *c.e;
  load(e, 3);
  LockHolder h(IO_LOCK_HOLDER,
               {path(e), std::to_string(e.len), key_list(e), key(e, 2)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r = key_only(e, 1);
  if (c.after_30) {
    ASSERT_EQ(call(e, "30", r), "000");
  }
  // Position so that the read comes to record 2.
  const std::string fn = c.fn;
  if (fn == "31" || fn == "32" || fn == "33") {
    ASSERT_EQ(call(e, "20", r = key_only(e, 2)), "000");
  }
  r = fn == "50" ? rec(e, 2, 'n') : key_only(e, 2);
  const std::string before = r.str();
  if (!c.waits) {
    EXPECT_EQ(call(e, c.fn, r), "019");
    EXPECT_EQ(b.detail(), "9/068");
    EXPECT_EQ(r.str(), before);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::thread release([&h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.release();
  });
  EXPECT_EQ(call(e, c.fn, r), "000");
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  Record q = key_only(e, 2);
  ASSERT_EQ(call(e, "30", q), "000");
  EXPECT_EQ(q.str(), fn == "50" ? before : rec(e, 2, '2').str());
  if (fn != "50") {
    EXPECT_EQ(r.str(), q.str());
  }
}

std::string lock_name(const ::testing::TestParamInfo<LockCase>& i) {
  return std::string(i.param.e->name) + "_" + i.param.fn +
         (i.param.after_30 ? "_after30" : "") +
         (i.param.waits ? "_waits" : "_nowait");
}

INSTANTIATE_TEST_SUITE_P(
    Claims, RecordLock,
    ::testing::Values(
        LockCase{&kClaimio, "30", true}, LockCase{&kClaimio, "31", true},
        LockCase{&kClaimio, "32", true}, LockCase{&kClaimio, "33", true},
        LockCase{&kClaimio, "50", true}, LockCase{&kCredio, "30", true},
        LockCase{&kCredio, "31", false}, LockCase{&kCredio, "31", true, true},
        LockCase{&kCredio, "32", true}, LockCase{&kCredio, "50", true},
        LockCase{&kDebitio, "30", true}, LockCase{&kDebitio, "31", true},
        LockCase{&kDebitio, "32", true}, LockCase{&kDebitio, "50", true},
        LockCase{&kDaysio, "30", true}, LockCase{&kDaysio, "31", true},
        LockCase{&kDaysio, "50", true}, LockCase{&kClmsio, "30", false},
        LockCase{&kClmsio, "50", false}, LockCase{&kCrspio, "31", false},
        LockCase{&kCrspio, "50", false}, LockCase{&kStmthio, "30", false},
        LockCase{&kStmthio, "32", false}),
    lock_name);

}  // namespace
