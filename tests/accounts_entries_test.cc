// What the account and patient entries that are file I/O modules (ACCTIO,
// PATIO, PATIIO, NAMEIO, ANOTIO, ATYPIO, INSEXTIO) do beyond the module
// template (whose promises to every entry are entry_template_test.cc's),
// through the entries libkalvoio.so exports: ACCTIO's second record view,
// PATIO's close after a read by key and ATYPIO's longer caller record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry_table.h"
#include "entry_test_util.h"
#include "io_test_util.h"
#include "kalvoio.h"

namespace {

using kalvoio::testing::call_entry;
using kalvoio::testing::LockHolder;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchEntryTest;

using EntryCase = kalvoio::testing::EntryInfo;
using kalvoio::testing::entry;
using kalvoio::testing::kEntries;

const EntryCase& kAcct = entry("ACCTIO");
const EntryCase& kPat = entry("PATIO");
const EntryCase& kTypes = entry("ATYPIO");

// The prime key of record `i` of an entry's file: ascending with `i`.
std::string key(const EntryCase& e, int i) {
  return std::string(e.keys[0].len - 1, 'K') + static_cast<char>('0' + i);
}

class AccountsTest : public ScratchEntryTest {
 protected:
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
};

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

// ACCTIO turns the retry-on-lock flag on for "31" only when it reads the
// account file: a view read that meets a locked record reports it.
TEST_F(AcctioTest, ViewReadsDoNotWaitForALock) {
  load_accounts();
  LockHolder h(IO_LOCK_HOLDER,
               {path(kAcct), "308", kAcct.key_list(), key(kAcct, 2)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r(308);
  ASSERT_EQ(call(kAcct, "13", r), "000");
  EXPECT_EQ(call(kAcct, "31", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
  EXPECT_EQ(r.str(), std::string(308, ' '));
}

}  // namespace
