// The account and patient entries that are file I/O modules (ACCTIO,
// PATIO, PATIIO, NAMEIO, ANOTIO, ATYPIO, INSEXTIO), through the entries
// libkalvoio.so exports: first what they share, table-driven across the
// entries, then each entry's own departures, then the record-lock cases
// with a second process holding the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

struct EntryCase {
  const char* name;
  EntryFn fn;
  const char* file;  // physical name
  int state;         // IO-OPEN-STATE position
  size_t len;        // IO-RECORD
  size_t file_len;   // the stored record
  size_t key_len;    // prime key, at position 1
  const char* keys;  // the file's keys for the lock holder
  char after_20;     // state after "20" on a closed file
  bool closes_after_30;
  std::vector<int> codes;  // accepted function codes
};

const std::vector<int> kPlainCodes{10, 11, 15, 20, 30, 31, 40, 50, 60, 90};

const EntryCase kAcct{.name = "ACCTIO",
                      .fn = ACCTIO,
                      .file = "ACCT.DAT",
                      .state = 537,
                      .len = 308,
                      .file_len = 308,
                      .key_len = 12,
                      .keys = "0:12:0",
                      .after_20 = 'I',
                      .closes_after_30 = false,
                      .codes = {10, 11, 13, 15, 20, 30, 31, 40, 50, 60, 90}};
const EntryCase kPat{.name = "PATIO",
                     .fn = PATIO,
                     .file = "PAT.DAT",
                     .state = 549,
                     .len = 284,
                     .file_len = 284,
                     .key_len = 10,
                     .keys = "0:10:0,10:10:1",
                     .after_20 = 'I',
                     .closes_after_30 = true,
                     .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}};
const EntryCase kPatIns{.name = "PATIIO",
                        .fn = PATIIO,
                        .file = "PATINS.DAT",
                        .state = 566,
                        .len = 160,
                        .file_len = 160,
                        .key_len = 12,
                        .keys = "0:12:0",
                        .after_20 = 'D',
                        .closes_after_30 = false,
                        .codes = kPlainCodes};
const EntryCase kNames{
    .name = "NAMEIO",
    .fn = NAMEIO,
    .file = "NAMES.DAT",
    .state = 548,
    .len = 68,
    .file_len = 68,
    .key_len = 24,
    .keys = "0:24:0,24:10:1,34:10:1",
    .after_20 = 'I',
    .closes_after_30 = false,
    .codes = {10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90}};
const EntryCase kNotes{.name = "ANOTIO",
                       .fn = ANOTIO,
                       .file = "ACCTNOTE.DAT",
                       .state = 561,
                       .len = 116,
                       .file_len = 116,
                       .key_len = 20,
                       .keys = "0:20:0",
                       .after_20 = 'I',
                       .closes_after_30 = false,
                       .codes = {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90}};
const EntryCase kTypes{.name = "ATYPIO",
                       .fn = ATYPIO,
                       .file = "ACCTYPE.DAT",
                       .state = 538,
                       .len = 152,
                       .file_len = 150,
                       .key_len = 2,
                       .keys = "0:2:0",
                       .after_20 = 'I',
                       .closes_after_30 = false,
                       .codes = kPlainCodes};
const EntryCase kInsExt{.name = "INSEXTIO",
                        .fn = INSEXTIO,
                        .file = "INSEXT.DAT",
                        .state = 613,
                        .len = 400,
                        .file_len = 400,
                        .key_len = 4,
                        .keys = "0:4:0",
                        .after_20 = 'D',
                        .closes_after_30 = false,
                        .codes = kPlainCodes};

const EntryCase* const kAll[] = {&kAcct,  &kPat,   &kPatIns, &kNames,
                                 &kNotes, &kTypes, &kInsExt};

// The prime key of record `i` of an entry's file: ascending with `i`.
std::string key(const EntryCase& e, int i) {
  return std::string(e.key_len - 1, 'K') + static_cast<char>('0' + i);
}

class AccountsTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    b.set_dir(dir.path());
    for (const EntryCase* e : kAll) b.set_state(e->state, 'C');
  }

  // One call after resetting the return code: it may change only the
  // outcome fields, IO-FILE-PATH and the entry's own state position, and
  // nothing past the record.
  std::string call(const EntryCase& e, const char* fn, Record& r) {
    return call_entry(b, e.fn, e.name, fn, r, {e.state});
  }
  Record rec(const EntryCase& e, int i, char body) {
    Record r(e.len);
    r.fill(key(e, i), body);
    return r;
  }
  // What a read delivers for rec(e, i, body): the stored record, and spaces
  // where IO-RECORD is longer than it.
  std::string stored(const EntryCase& e, int i, char body) {
    std::string s = rec(e, i, body).str();
    for (size_t p = e.file_len; p < e.len; ++p) s[p] = ' ';
    return s;
  }
  std::string path(const EntryCase& e) const { return dir.path() + e.file; }
  // Creates the file with records 3, 1 and 5 (bodies 'c', 'a', 'e') and
  // leaves it closed.
  void load(const EntryCase& e) {
    Record r(e.len);
    ASSERT_EQ(call(e, "15", r), "000");
    for (int i : {3, 1, 5}) {
      r = rec(e, i, static_cast<char>('a' + i - 1));
      ASSERT_EQ(call(e, "40", r), "000") << e.name;
    }
    ASSERT_EQ(call(e, "90", r), "000");
    ASSERT_EQ(b.state(e.state), 'C');
  }

  ScratchDir dir;
};

// ------------------------------------------------- shared by all seven

class SharedTest : public AccountsTest,
                   public ::testing::WithParamInterface<const EntryCase*> {
 protected:
  const EntryCase& e() const { return *GetParam(); }
};

TEST_P(SharedTest, CreateWriteReadByKeyAndWalk) {
  Record r(e().len);
  ASSERT_EQ(call(e(), "15", r), "000");
  EXPECT_EQ(b.state(e().state), 'C');
  EXPECT_TRUE(std::filesystem::exists(path(e())));
  // "40" on a closed file opens it for input and output.
  for (int i : {3, 1, 5}) {
    r = rec(e(), i, static_cast<char>('a' + i - 1));
    ASSERT_EQ(call(e(), "40", r), "000");
    EXPECT_EQ(b.state(e().state), 'D');
  }
  EXPECT_EQ(call(e(), "40", r), "004");  // duplicate prime key
  EXPECT_EQ(b.status(), "22");
  for (const char* fn : {"10", "11", "15"}) EXPECT_EQ(call(e(), fn, r), "014");
  ASSERT_EQ(call(e(), "90", r), "000");
  EXPECT_EQ(b.state(e().state), 'C');

  // "30" on a closed file opens it for input; the record comes whole (with
  // spaces past the stored record).
  Record q = rec(e(), 3, '?');
  EXPECT_EQ(call(e(), "30", q), "000");
  EXPECT_EQ(q.str(), stored(e(), 3, 'c'));
  EXPECT_EQ(b.state(e().state), e().closes_after_30 ? 'C' : 'I');
  // A key not on file: "004", IO-RECORD unchanged.
  q = rec(e(), 2, 'q');
  EXPECT_EQ(call(e(), "30", q), "004");
  EXPECT_EQ(b.status(), e().closes_after_30 ? "00" : "23");
  EXPECT_EQ(q.str(), rec(e(), 2, 'q').str());

  // "90": closes an open file; on a closed one "015" (PATIO: "000").
  if (b.state(e().state) != 'C') {
    ASSERT_EQ(call(e(), "90", r), "000");
  }
  EXPECT_EQ(call(e(), "90", r), e().closes_after_30 ? "000" : "015");
  EXPECT_EQ(b.status(), "00");

  // "31" on a closed file opens it for input and walks in prime-key order.
  for (int i : {1, 3, 5}) {
    ASSERT_EQ(call(e(), "31", r), "000");
    EXPECT_EQ(r.str(), stored(e(), i, static_cast<char>('a' + i - 1)));
    EXPECT_EQ(b.state(e().state), 'I');
  }
  std::string last = r.str();
  EXPECT_EQ(call(e(), "31", r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(r.str(), last);
}

TEST_P(SharedTest, PositionOnThePrimeKey) {
  load(e());
  // Between two keys: positions on the higher one.
  Record r = rec(e(), 2, ' ');
  ASSERT_EQ(call(e(), "20", r), "000");
  EXPECT_EQ(b.state(e().state), e().after_20);
  ASSERT_EQ(call(e(), "31", r), "000");
  EXPECT_EQ(r.str(), stored(e(), 3, 'c'));
  if (e().after_20 == 'D') {
    EXPECT_EQ(call(e(), "10", r), "014");
  }
  // Beyond every key.
  r = rec(e(), 6, ' ');
  EXPECT_EQ(call(e(), "20", r), "004");
  EXPECT_EQ(b.status(), "23");
  // Below every key, then the whole file.
  ASSERT_EQ(call(e(), "90", r), "000");
  r = rec(e(), 0, ' ');
  ASSERT_EQ(call(e(), "20", r), "000");
  for (int i : {1, 3, 5}) {
    ASSERT_EQ(call(e(), "31", r), "000");
    EXPECT_EQ(r.str().substr(0, e().key_len), key(e(), i));
  }
  EXPECT_EQ(call(e(), "31", r), "008");
}

TEST_P(SharedTest, RewriteAndDelete) {
  load(e());
  Record r = rec(e(), 3, ' ');
  ASSERT_EQ(call(e(), "30", r), "000");
  // "50" on a file open for input closes and reopens it for input and
  // output (PATIO's "30" left it closed); IO-RECORD stays as sent.
  r = rec(e(), 3, 'n');
  std::string sent = r.str();
  EXPECT_EQ(call(e(), "50", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.state(e().state), 'D');
  EXPECT_EQ(r.str(), sent);
  // A record not on file: "004", nothing rewritten.
  r = rec(e(), 2, 'n');
  EXPECT_EQ(call(e(), "50", r), "004");
  EXPECT_EQ(b.status(), "23");
  // "60" takes only the prime key.
  ASSERT_EQ(call(e(), "90", r), "000");
  ASSERT_EQ(call(e(), "10", r), "000");
  r = rec(e(), 1, '#');
  EXPECT_EQ(call(e(), "60", r), "000");
  EXPECT_EQ(b.state(e().state), 'D');
  EXPECT_EQ(call(e(), "60", r), "004");
  EXPECT_EQ(call(e(), "30", r), "004");
  // What is left: 3 rewritten, and 5.
  if (b.state(e().state) != 'C') {
    ASSERT_EQ(call(e(), "90", r), "000");
  }
  ASSERT_EQ(call(e(), "31", r), "000");
  EXPECT_EQ(r.str(), stored(e(), 3, 'n'));
  ASSERT_EQ(call(e(), "31", r), "000");
  EXPECT_EQ(r.str(), stored(e(), 5, 'e'));
  EXPECT_EQ(call(e(), "31", r), "008");
}

TEST_P(SharedTest, RefusedAndUnacceptedCallsDoNothing) {
  load(e());
  Record r(e().len);
  ASSERT_EQ(call(e(), "10", r), "000");
  ASSERT_EQ(call(e(), "31", r), "000");
  // Every code the entry does not accept: "001", the file and its position
  // left alone.
  for (int code = 0; code < 100; ++code) {
    bool accepted = false;
    for (int c : e().codes) accepted = accepted || c == code;
    if (accepted) continue;
    char fn[3] = {static_cast<char>('0' + code / 10),
                  static_cast<char>('0' + code % 10), 0};
    EXPECT_EQ(call(e(), fn, r), "001") << fn;
    EXPECT_EQ(b.state(e().state), 'I');
  }
  EXPECT_EQ(call(e(), "A1", r), "001");
  // A call that begins with "008" is refused with "900".
  b.set(47, "008");
  b.set(71, "31");
  b.set(73, std::string(24, '?'));
  b.snapshot();
  EXPECT_EQ(e().fn(b.c(), r.r()), 0);
  EXPECT_EQ(b.rc(), "900");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.file_path(), (path(e()) + std::string(24, ' ')).substr(0, 24));
  EXPECT_TRUE(b.untouched_except({}));
  ASSERT_EQ(call(e(), "31", r), "000");
  EXPECT_EQ(r.str().substr(0, e().key_len), key(e(), 3));
}

TEST_P(SharedTest, MissingFile) {
  Record r = rec(e(), 1, ' ');
  for (const char* fn : {"10", "11", "20", "30", "31"}) {
    EXPECT_EQ(call(e(), fn, r), "002") << fn;
    EXPECT_EQ(b.state(e().state), 'C');
  }
  EXPECT_FALSE(std::filesystem::exists(path(e())));
}

INSTANTIATE_TEST_SUITE_P(Accounts, SharedTest, ::testing::ValuesIn(kAll),
                         [](const auto& info) {
                           return std::string(info.param->name);
                         });

// --------------------------------------------------------------- ACCTIO

class AcctioTest : public AccountsTest {
 protected:
  // Account records whose positions 301-308 differ from the rest, so that
  // a view record (300 characters) shows where it ends.
  Record account(int i) {
    Record r = rec(kAcct, i, static_cast<char>('a' + i));
    r.put(301, "TAIL" + std::to_string(1000 + i));
    return r;
  }
  void load_accounts() {
    Record r(308);
    ASSERT_EQ(call(kAcct, "15", r), "000");
    for (int i : {4, 2, 6}) {
      r = account(i);
      ASSERT_EQ(call(kAcct, "40", r), "000");
    }
    ASSERT_EQ(call(kAcct, "90", r), "000");
  }
};

TEST_F(AcctioTest, SecondRecordView) {
  load_accounts();
  Record r(308);
  ASSERT_EQ(call(kAcct, "13", r), "000");
  EXPECT_EQ(b.state(537), 'S');
  // Each "31" delivers the next 300-character view record and 8 spaces.
  for (int i : {2, 4, 6}) {
    ASSERT_EQ(call(kAcct, "31", r), "000");
    EXPECT_EQ(r.str(), account(i).str().substr(0, 300) + std::string(8, ' '));
  }
  std::string last = r.str();
  EXPECT_EQ(call(kAcct, "31", r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(r.str(), last);
  EXPECT_EQ(b.state(537), 'S');

  // While the view is open the account file is not, and nothing opens it.
  for (const char* fn : {"10", "11", "13", "15"})
    EXPECT_EQ(call(kAcct, fn, r), "014") << fn;
  r = account(2);
  EXPECT_EQ(call(kAcct, "30", r), "016");
  EXPECT_EQ(b.status(), "47");
  EXPECT_EQ(call(kAcct, "40", r), "016");
  EXPECT_EQ(b.status()[0], '4');
  EXPECT_EQ(b.state(537), 'S');

  // "90" in state "S" closes the view: "000", "C", and the view can be
  // opened again.
  EXPECT_EQ(call(kAcct, "90", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.state(537), 'C');
  ASSERT_EQ(call(kAcct, "13", r), "000");
  ASSERT_EQ(call(kAcct, "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 12), key(kAcct, 2));
  ASSERT_EQ(call(kAcct, "90", r), "000");
  // The account file is usable again.
  r = account(6);
  ASSERT_EQ(call(kAcct, "30", r), "000");
  EXPECT_EQ(r.str(), account(6).str());
}

TEST_F(AcctioTest, ViewOpenRefusedOrFailing) {
  Record r(308);
  EXPECT_EQ(call(kAcct, "13", r), "002");
  EXPECT_EQ(b.status(), "35");
  EXPECT_EQ(b.state(537), 'C');
  load_accounts();
  ASSERT_EQ(call(kAcct, "10", r), "000");
  EXPECT_EQ(call(kAcct, "13", r), "014");
  EXPECT_EQ(b.state(537), 'I');
  // A "31" on the account file still reads it in key order.
  ASSERT_EQ(call(kAcct, "31", r), "000");
  EXPECT_EQ(r.str(), account(2).str());
}

// ---------------------------------------------------------------- PATIO

TEST_F(AccountsTest, PatioReadByKeyClosesTheFile) {
  load(kPat);
  Record r(284);
  ASSERT_EQ(call(kPat, "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 10), key(kPat, 1));
  r = rec(kPat, 3, ' ');
  ASSERT_EQ(call(kPat, "30", r), "000");
  EXPECT_EQ(b.state(549), 'C');
  EXPECT_EQ(b.status(), "00");
  // The file was closed: "31" opens it again and starts from the first
  // record, not from the one after 3.
  ASSERT_EQ(call(kPat, "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 10), key(kPat, 1));
}

TEST_F(AccountsTest, PatioReadByKeyOnAMissingFile) {
  Record r = rec(kPat, 1, 'x');
  b.set(55, "abc");
  EXPECT_EQ(call(kPat, "30", r), "002");
  EXPECT_EQ(b.detail(), "00   ");
  EXPECT_EQ(b.state(549), 'C');
  EXPECT_EQ(r.str(), rec(kPat, 1, 'x').str());
  // "90" twice on a closed file.
  b.set_state(549, 'C');
  EXPECT_EQ(call(kPat, "90", r), "000");
  EXPECT_EQ(call(kPat, "90", r), "000");
  EXPECT_EQ(b.status(), "00");
}

// Records whose alternate key (PATIO: positions 11-20; NAMEIO: 25-34 or
// 35-44) is given; walks after "21"/"22" go in that key's order, a record
// followed by one with the same alternate key ending with "02".
struct AltCase {
  const EntryCase* e;
  const char* fn;
  size_t pos;  // 1-based position of the alternate key
};

class AltKeyTest : public AccountsTest,
                   public ::testing::WithParamInterface<AltCase> {};

TEST_P(AltKeyTest, PositionAndWalkOnAnAlternateKey) {
  const EntryCase& e = *GetParam().e;
  size_t pos = GetParam().pos;
  auto alt = [](char c) { return std::string(10, c); };
  Record r(e.len);
  ASSERT_EQ(call(e, "15", r), "000");
  const std::pair<int, char> recs[] = {{1, 'B'}, {2, 'A'}, {3, 'B'}, {4, 'D'}};
  for (auto [i, a] : recs) {
    r = rec(e, i, '.');
    r.put(pos, alt(a));
    ASSERT_EQ(call(e, "40", r), "000");
  }
  ASSERT_EQ(call(e, "90", r), "000");

  r = rec(e, 0, ' ');
  r.put(pos, alt('B'));
  ASSERT_EQ(call(e, GetParam().fn, r), "000");
  EXPECT_EQ(b.state(e.state), 'I');
  // B (1), B (3), D (4): the first of the two B records ends with "02".
  const std::pair<int, const char*> want[] = {{1, "02"}, {3, "00"}, {4, "00"}};
  for (auto [i, st] : want) {
    ASSERT_EQ(call(e, "31", r), "000");
    EXPECT_EQ(r.str().substr(0, e.key_len), key(e, i));
    EXPECT_EQ(b.status(), st);
    EXPECT_EQ(b.ext(), "   ");
  }
  EXPECT_EQ(call(e, "31", r), "008");
  // A value above every stored alternate key.
  r.put(pos, alt('E'));
  EXPECT_EQ(call(e, GetParam().fn, r), "004");
  EXPECT_EQ(b.status(), "23");
}

INSTANTIATE_TEST_SUITE_P(Accounts, AltKeyTest,
                         ::testing::Values(AltCase{&kPat, "21", 11},
                                           AltCase{&kNames, "21", 25},
                                           AltCase{&kNames, "22", 35}),
                         [](const auto& info) {
                           return std::string(info.param.e->name) + "_" +
                                  info.param.fn;
                         });

// --------------------------------------------------------------- ANOTIO

TEST_F(AccountsTest, AnotioReadPrevious) {
  load(kNotes);
  Record r(116);
  // On a closed file "32" opens it for input; nothing precedes the start.
  EXPECT_EQ(call(kNotes, "32", r), "008");
  EXPECT_EQ(b.state(561), 'I');
  EXPECT_EQ(b.status(), "10");
  ASSERT_EQ(call(kNotes, "90", r), "000");
  // Forward to the last record, then backwards in descending key order.
  for (int i : {1, 3, 5}) ASSERT_EQ(call(kNotes, "31", r), "000") << i;
  for (int i : {3, 1}) {
    ASSERT_EQ(call(kNotes, "32", r), "000");
    EXPECT_EQ(r.str(), rec(kNotes, i, static_cast<char>('a' + i - 1)).str());
  }
  std::string last = r.str();
  EXPECT_EQ(call(kNotes, "32", r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(r.str(), last);
}

// --------------------------------------------------------------- ATYPIO

TEST_F(AccountsTest, AtypioCallerRecordIsTwoLonger) {
  load(kTypes);
  // The two extra characters are never stored: a record written with
  // "ZZ" there comes back with spaces.
  Record r = rec(kTypes, 7, 't');
  r.put(151, "ZZ");
  ASSERT_EQ(call(kTypes, "40", r), "000");
  ASSERT_EQ(call(kTypes, "90", r), "000");
  Record q = rec(kTypes, 7, '?');
  ASSERT_EQ(call(kTypes, "30", q), "000");
  EXPECT_EQ(q.str(), rec(kTypes, 7, 't').str().substr(0, 150) + "  ");
  // A read that delivers nothing leaves positions 151-152 alone too.
  q = rec(kTypes, 8, '?');
  EXPECT_EQ(call(kTypes, "30", q), "004");
  EXPECT_EQ(q.str(), rec(kTypes, 8, '?').str());
  q = rec(kTypes, 7, ' ');
  ASSERT_EQ(call(kTypes, "20", q), "000");
  ASSERT_EQ(call(kTypes, "31", q), "000");
  q.put(151, "XY");
  std::string before = q.str();
  EXPECT_EQ(call(kTypes, "31", q), "008");
  EXPECT_EQ(q.str(), before);
}

// ------------------------------------------------------------ the locks

// One read or rewrite of record 3 while another process holds its lock:
// with the retry-on-lock flag on, the call waits for the holder; without
// it, "019" with 9/068. `before` runs first (a positioning on record 3
// for the reads next and previous).
struct LockCase {
  const EntryCase* e;
  const char* fn;
  bool waits;
  std::vector<const char*> before;
};

class LockTest : public AccountsTest,
                 public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTest, ReadOrRewriteOfALockedRecord) {
  const LockCase& c = GetParam();
  const EntryCase& e = *c.e;
  load(e);
  // The holder is started while this process has no data file open.
  LockHolder h(IO_LOCK_HOLDER,
               {path(e), std::to_string(e.file_len), e.keys, key(e, 3)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r = rec(e, 3, ' ');
  for (const char* fn : c.before) {
    std::string rc = call(e, fn, r);
    EXPECT_TRUE(rc == "000" || rc == "008") << fn << " " << rc;
  }
  bool rewrite = std::string(c.fn) == "50";
  r = rewrite ? rec(e, 3, 'w') : rec(e, 3, ' ');
  std::string sent = r.str();
  if (!c.waits) {
    EXPECT_EQ(call(e, c.fn, r), "019");
    // PATIO's "30" ends with the unconditional close, which puts "00" back
    // into IO-FILE-STATUS and keeps the error number.
    EXPECT_EQ(b.detail(), e.closes_after_30 && !rewrite ? "00068" : "9/068");
    EXPECT_EQ(r.str(), sent);
    return;
  }
  constexpr auto kHold = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(kHold);
    h.release();
  });
  EXPECT_EQ(call(e, c.fn, r), "000");
  auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_GE(waited, kHold);
  if (rewrite) {
    EXPECT_EQ(r.str(), sent);
    ASSERT_EQ(call(e, "90", r), "000");
    Record back = rec(e, 3, ' ');
    ASSERT_EQ(call(e, "30", back), "000");
    EXPECT_EQ(back.str(), stored(e, 3, 'w'));
  } else {
    EXPECT_EQ(r.str(), stored(e, 3, 'c'));
  }
}

const std::vector<const char*> kAt3{"20"};
INSTANTIATE_TEST_SUITE_P(
    Accounts, LockTest,
    ::testing::Values(
        LockCase{&kAcct, "30", true, {}}, LockCase{&kAcct, "31", true, kAt3},
        LockCase{&kAcct, "50", false, {}}, LockCase{&kPat, "30", false, {}},
        LockCase{&kPat, "31", true, kAt3}, LockCase{&kPatIns, "30", false, {}},
        LockCase{&kPatIns, "31", false, kAt3},
        LockCase{&kNames, "30", false, {}},
        LockCase{&kNames, "31", false, kAt3},
        LockCase{&kNotes, "30", false, {}},
        LockCase{&kNotes, "31", false, kAt3},
        LockCase{&kNotes, "32", true, kAt3}, LockCase{&kNotes, "50", true, {}},
        // The flag that "32" turned on stays on for the open period.
        LockCase{&kNotes, "30", true, {"10", "32"}},
        LockCase{&kTypes, "30", true, {}}, LockCase{&kTypes, "31", true, kAt3},
        LockCase{&kTypes, "50", false, {}}, LockCase{&kInsExt, "30", true, {}},
        LockCase{&kInsExt, "31", true, kAt3},
        LockCase{&kInsExt, "50", true, {}}),
    [](const auto& info) {
      std::string n = std::string(info.param.e->name) + "_" + info.param.fn;
      if (info.param.before.size() > 1) n += "_after_32";
      return n;
    });

TEST_F(AcctioTest, ViewReadsDoNotWaitForALock) {
  load_accounts();
  LockHolder h(IO_LOCK_HOLDER, {path(kAcct), "308", kAcct.keys, key(kAcct, 2)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r(308);
  ASSERT_EQ(call(kAcct, "13", r), "000");
  EXPECT_EQ(call(kAcct, "31", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
  EXPECT_EQ(r.str(), std::string(308, ' '));
}

}  // namespace
