// What the module template promises every entry that follows it (all but
// CUSTIO), through the entries libkalvoio.so exports, one parameterised
// suite over the table of entries (entry_table.h): the codes it accepts
// and refuses, the call refused after a failure, the life of a file from
// create to delete, the implicit opens, a missing file, the alternate-key
// positions and the reads backwards, and a record that another process
// holds locked. The group suites (accounts_, claims_, reference_) hold only
// what their entries do otherwise.
//
//   TemplateTest   the fixture (entry_dir_fixture.h): calls, load, hold
//   EveryEntry     codes accepted and refused, a call after a failure, a
//                  file's life, implicit opens, a missing file or directory
//   AlternateKey   duplicates in key order, then as written; MovedRecord
//   ReadPrevious   browsing backwards, neighbours of a deleted record
//   SecondView     the second record view of an entry
//   LockedRecord   a record another process holds locked; on a server, a
//                  create in a directory not made
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "entry_dir_fixture.h"
#include "entry_table.h"
#include "entry_test_util.h"
#include "io_test_util.h"
#include "tests/storage_under_test.h"

namespace {

using kalvoio::testing::call_entry;
using kalvoio::testing::DataDirTest;
using kalvoio::testing::entries_where;
using kalvoio::testing::EntryInfo;
using kalvoio::testing::EntryTest;
using kalvoio::testing::kEntries;
using kalvoio::testing::LockHolder;
using kalvoio::testing::numbered_key;
using kalvoio::testing::numbered_record;
using kalvoio::testing::Record;
using kalvoio::testing::Rewrite;
using kalvoio::testing::ScratchDir;
using kalvoio::testing::two_digits;
namespace fs = std::filesystem;

// What a read delivers of a record written from IO-RECORD `sent`: the
// stored part, and spaces where IO-RECORD is longer than the stored record.
std::string shown(const EntryInfo& e, const Record& sent) {
  std::string s = sent.str();
  for (size_t p = e.file_len; p < e.len; ++p) s[p] = ' ';
  return s;
}

std::string entry_name(const ::testing::TestParamInfo<const EntryInfo*>& i) {
  return i.param->name;
}

class TemplateTest : public DataDirTest {
 protected:
  // One call with function code `fn` (call_in_dir(): the entry may change
  // its own positions).
  std::string call(const EntryInfo& e, int fn, Record& r) {
    return call(e, two_digits(fn), r);
  }
  std::string call(const EntryInfo& e, const std::string& fn, Record& r) {
    return call_in_dir(e, fn, r, e.positions());
  }
  // Closes the file if its letter says it is open.
  void close(const EntryInfo& e, Record& r) {
    if (b.state(e.state) != 'C') {
      ASSERT_EQ(call(e, 90, r), "000");
    }
    ASSERT_EQ(b.state(e.state), 'C');
  }

  // Creates the file with records numbered_record(n, n), written in the order
  // given, and closes it. Returns what a read of each delivers.
  std::map<int, std::string> load(const EntryInfo& e, std::vector<int> ns) {
    std::map<int, std::string> stored;
    Record r(e.len);
    EXPECT_EQ(call(e, 15, r), "000");
    for (int n : ns) {
      r = numbered_record(e, n, n);
      EXPECT_EQ(call(e, 40, r), "000");
      stored[n] = shown(e, r);
    }
    close(e, r);
    return stored;
  }
};

// ================================================== what every entry does

class EveryEntry : public TemplateTest,
                   public ::testing::WithParamInterface<const EntryInfo*> {};

INSTANTIATE_TEST_SUITE_P(
    Template, EveryEntry,
    ::testing::ValuesIn(entries_where([](const EntryInfo&) { return true; })),
    entry_name);

TEST_P(EveryEntry, AcceptsItsOwnCodesOnly) {
  const EntryInfo& e = *GetParam();
  auto stored = load(e, {1, 2, 3});
  // On an open file positioned after its first record: every code the
  // entry does not accept answers "001" and leaves the file, its letter and
  // its position alone.
  Record r(e.len);
  ASSERT_EQ(call(e, 31, r), "000");
  const char open = b.state(e.state);
  for (int code = 0; code < 100; ++code) {
    if (e.accepts(code)) continue;
    EXPECT_EQ(call(e, code, r), "001") << code;
    EXPECT_EQ(b.status(), "00") << code;
    EXPECT_EQ(b.state(e.state), open) << code;
  }
  for (const char* fn : {"A1", "1 ", "  "}) {
    EXPECT_EQ(call(e, fn, r), "001") << fn;
  }
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[2]);

  // Every code it accepts does something, from a closed file too.
  for (int code = 0; code < 100; ++code) {
    if (!e.accepts(code)) continue;
    b.set(47, "000");
    call(e, 90, r);
    b.set_state(e.state, 'C');
    if (e.second) b.set_state(e.second, 'C');
    r = numbered_record(e, 2, 2);
    EXPECT_NE(call(e, code, r), "001") << code;
  }
}

TEST_P(EveryEntry, RefusesACallThatBeginsWithAFailure) {
  const EntryInfo& e = *GetParam();
  load(e, {1, 2});
  // A call that begins with a return code other than "000" does nothing
  // but answer "900" with IO-FILE-STATUS "00" (and the path, where the
  // entry shows it).
  for (const char* fn : {"40", "10", "90"}) {
    b.set(47, "008");
    b.set(71, fn);
    b.set(53, "10");
    b.set(73, std::string(24, '?'));
    b.snapshot();
    Record r = numbered_record(e, 7, 7);
    const std::string sent = r.str();
    EXPECT_EQ(e.fn(b.c(), r.r()), 0);
    EXPECT_EQ(b.rc(), "900") << fn;
    EXPECT_EQ(b.status(), "00") << fn;
    EXPECT_EQ(b.file_path() == std::string(24, '?'), !e.shows_path) << fn;
    EXPECT_TRUE(b.untouched_except({}, e.shows_path)) << fn;
    EXPECT_EQ(r.str(), sent) << fn;
  }
  // Nothing was written and nothing opened.
  EXPECT_EQ(b.state(e.state), 'C');
  Record q = numbered_record(e, 7, 0);
  const std::string before = q.str();
  EXPECT_EQ(call(e, 30, q), "004");
  EXPECT_EQ(q.str(), before);
}

TEST_P(EveryEntry, CreateWriteReadPositionRewriteDeleteOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const EntryInfo& e = *GetParam();
  auto after = [&](int code, char open) { return e.closes(code) ? 'C' : open; };
  Record r(e.len);
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_TRUE(fs::exists(path(e)));

  // "40" on a closed file opens it for input and output.
  std::map<int, std::string> stored;
  for (int n : {5, 1, 3}) {
    r = numbered_record(e, n, n);
    const std::string sent = r.str();
    ASSERT_EQ(call(e, 40, r), "000") << n;
    EXPECT_EQ(b.status(), "00");
    if (!e.builds_key_1) {
      EXPECT_EQ(r.str(), sent);
    }
    EXPECT_EQ(b.state(e.state), after(40, 'D'));
    stored[n] = shown(e, r);
  }
  if (!e.closes(40)) {
    for (int fn : {10, 11, 15}) EXPECT_EQ(call(e, fn, r), "014") << fn;
    EXPECT_EQ(b.state(e.state), 'D');
  }
  // A duplicate prime key: "004" (the closing entries have put
  // IO-FILE-STATUS back to "00").
  r = numbered_record(e, 3, 7);
  EXPECT_EQ(call(e, 40, r), "004");
  EXPECT_EQ(b.status(), e.closes(40) ? "00" : "22");
  close(e, r);
  EXPECT_EQ(call(e, 90, r), e.unconditional_close ? "000" : "015");
  EXPECT_EQ(b.status(), "00");

  // "30" on a closed file opens it as the entry's "10" does; each record
  // comes back by its key, whole.
  for (const auto& [n, want] : stored) {
    Record q = numbered_record(e, n, 0);
    ASSERT_EQ(call(e, 30, q), "000") << n;
    EXPECT_EQ(q.str(), want) << n;
    EXPECT_EQ(b.state(e.state), after(30, e.open_for_reading));
  }
  // A key not on file: "004", IO-RECORD as it was.
  Record q = numbered_record(e, 2, 9);
  std::string before = q.str();
  EXPECT_EQ(call(e, 30, q), "004");
  EXPECT_EQ(b.status(), e.closes(30) ? "00" : "23");
  EXPECT_EQ(q.str(), before);
  close(e, q);

  // "20" between two keys on a closed file; read next delivers the higher
  // one and goes on in key order to the end of the file.
  ASSERT_EQ(call(e, 20, q), "000");
  EXPECT_EQ(b.state(e.state), e.open_for_20);
  for (int n : {3, 5}) {
    ASSERT_EQ(call(e, 31, q), "000") << n;
    EXPECT_EQ(q.str(), stored[n]);
  }
  std::string last = q.str();
  EXPECT_EQ(call(e, 31, q), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(q.str(), last);
  // A key above every key: "004" with "23".
  q = numbered_record(e, 9, 9);
  before = q.str();
  EXPECT_EQ(call(e, 20, q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), before);

  // Rewrite: IO-RECORD as the caller sent it; a missing key writes
  // nothing.
  b.set(47, "000");
  r = numbered_record(e, 3, 4);
  const std::string sent = r.str();
  EXPECT_EQ(call(e, 50, r), "000");
  if (!e.builds_key_1) {
    EXPECT_EQ(r.str(), sent);
  }
  EXPECT_EQ(b.state(e.state), after(50, 'D'));
  stored[3] = shown(e, r);
  r = numbered_record(e, 4, 4);
  EXPECT_EQ(call(e, 50, r), "004");
  EXPECT_EQ(b.status(), e.closes(50) ? "00" : "23");

  // Delete takes only the key.
  r = numbered_record(e, 1, 8);
  const std::string key_only = r.str();
  EXPECT_EQ(call(e, 60, r), "000");
  EXPECT_EQ(r.str(), key_only);
  EXPECT_EQ(b.state(e.state), 'D');
  EXPECT_EQ(call(e, 60, r), "004");
  EXPECT_EQ(b.status(), "23");
  stored.erase(1);

  // What is left, from a closed file: "31" opens it and starts at the
  // first record: 3 rewritten, 5; never 4.
  close(e, r);
  for (const auto& [n, want] : stored) {
    ASSERT_EQ(call(e, 31, r), "000");
    EXPECT_EQ(r.str(), want) << n;
    EXPECT_EQ(b.state(e.state), e.open_for_reading);
  }
  EXPECT_EQ(call(e, 31, r), "008");
}

TEST_P(EveryEntry, ImplicitOpenOfAClosedFile) {
  const EntryInfo& e = *GetParam();
  auto stored = load(e, {1, 2, 3});
  for (int code : {20, 21, 22, 30, 31, 32, 33, 40, 50, 60}) {
    if (!e.accepts(code)) continue;
    // Record 2 as it was stored, so that its alternate keys find it too.
    Record r(e.len);
    r.put(1, code == 40 ? numbered_record(e, 7, 7).str() : stored[2]);
    std::string rc = call(e, code, r);
    const bool backwards = code == 32 || (code == 33 && e.key_for_33 < 0);
    if (!backwards) {
      EXPECT_EQ(rc, "000") << code;
    }
    char want = code == 20                               ? e.open_for_20
                : code == 40 || code == 50 || code == 60 ? 'D'
                                                         : e.open_for_reading;
    if (e.closes(code)) want = 'C';
    EXPECT_EQ(b.state(e.state), want) << code;
    b.set(47, "000");
    call(e, 90, r);
    b.set(47, "000");
  }
  // A write on a file open for input closes it and reopens it for input
  // and output.
  Record r = numbered_record(e, 8, 8);
  ASSERT_EQ(call(e, 10, r), "000");
  if (b.state(e.state) == 'I') {
    EXPECT_EQ(call(e, 40, r), "000");
    EXPECT_EQ(b.state(e.state), e.closes(40) ? 'C' : 'D');
    const std::string written = shown(e, r);
    r = numbered_record(e, 8, 0);
    ASSERT_EQ(call(e, 30, r), "000");
    EXPECT_EQ(r.str(), written);
  }
}

TEST_P(EveryEntry, MissingFile) {
  const EntryInfo& e = *GetParam();
  // A directory that does not exist: every open, explicit or implicit,
  // gives "002" with "35", leaves the letter "C" and creates nothing. The
  // entries that close after the operation have put IO-FILE-STATUS back.
  use_dir("none/");
  for (int code : {10, 11, 13, 20, 21, 22, 30, 31, 32, 33, 40, 50, 60}) {
    if (!e.accepts(code)) continue;
    Record r = numbered_record(e, 1, 1);
    const std::string sent = r.str();
    EXPECT_EQ(call(e, code, r), "002") << code;
    EXPECT_EQ(b.detail(), e.closes(code) ? "00   " : "35   ") << code;
    EXPECT_EQ(b.state(e.state), 'C') << code;
    EXPECT_EQ(r.str(), sent) << code;
  }
  EXPECT_FALSE(fs::exists("none"));
}

// An output open where there is no directory to make the file in: the
// directory does not exist, or its name is a regular file's. "15" answers
// "010" with "30" (ERRIO's create closes whatever its open answered:
// "016" with the close's "42"), creates nothing and leaves the letter "C";
// an input or input-output open there still finds no file ("35").
TEST_P(EveryEntry, CreateWhereThereIsNoDirectory) {
  const EntryInfo& e = *GetParam();
  const bool errio = std::string(e.name) == "ERRIO";
  { std::ofstream("plain") << "a file, not a directory"; }
  for (const char* dir : {"none/", "plain/", "none/deeper/"}) {
    use_dir(dir);
    Record r = numbered_record(e, 1, 1);
    EXPECT_EQ(call(e, 15, r), errio ? "016" : "010") << dir;
    EXPECT_EQ(b.detail(), errio ? "42   " : "30   ") << dir;
    EXPECT_EQ(b.state(e.state), 'C') << dir;
    for (int code : {10, 11}) {
      EXPECT_EQ(call(e, code, r), "002") << dir << " " << code;
      EXPECT_EQ(b.detail(), "35   ") << dir << " " << code;
    }
  }
  EXPECT_FALSE(fs::exists("none"));
  EXPECT_TRUE(fs::is_regular_file("plain"));
}

// CUSTIO's replace opens for output: the status mapping gives "010".
TEST_F(TemplateTest, CustioReplaceWhereThereIsNoDirectory) {
  const EntryInfo& e = kalvoio::testing::entry("CUSTIO");
  { std::ofstream("plain") << "a file, not a directory"; }
  for (const char* dir : {"none/", "plain/"}) {
    use_dir(dir);
    Record r(e.len);
    r.fill("", '1');
    EXPECT_EQ(call(e, 40, r), "010") << dir;
    EXPECT_EQ(b.detail(), "30   ") << dir;
    EXPECT_EQ(call(e, 30, r), "016") << dir;
    EXPECT_EQ(b.detail(), "35   ") << dir;
  }
  EXPECT_FALSE(fs::exists("none"));
}

// ================================================ alternate-key positions

// An alternate key that "21" or "22" positions on (APPTPIO's key 1 is
// built by the entry itself, and has a test of its own).
struct AltCase {
  const EntryInfo* e;
  int code;
  int key;
};

void PrintTo(const AltCase& c, std::ostream* os) {
  *os << c.e->name << " " << c.code;
}

std::vector<AltCase> alt_cases() {
  std::vector<AltCase> v;
  for (const EntryInfo* e :
       entries_where([](const EntryInfo& e) { return !e.builds_key_1; })) {
    if (e->accepts(21)) v.push_back({e, 21, e->key_for_21});
    if (e->accepts(22)) v.push_back({e, 22, e->key_for_22});
  }
  return v;
}

class AlternateKey : public TemplateTest,
                     public ::testing::WithParamInterface<AltCase> {};

INSTANTIATE_TEST_SUITE_P(Template, AlternateKey,
                         ::testing::ValuesIn(alt_cases()),
                         [](const auto& info) {
                           return std::string(info.param.e->name) + "_" +
                                  std::to_string(info.param.code);
                         });

// Five records whose alternate key under test reads B A B C B for records
// 1 to 5, written in the order 5 1 3 2 4; the other alternate keys run the
// other way, so that following one of them would give another order.
TEST_P(AlternateKey, DuplicatesInKeyOrderThenOrderWritten) {
  const EntryInfo& e = *GetParam().e;
  const int k = GetParam().key;
  const std::string fn = two_digits(GetParam().code);
  const char values[] = {0, 'B', 'A', 'B', 'C', 'B'};
  auto make = [&](int n) {
    Record r = numbered_record(e, n, n);
    for (int a = 1; a < e.key_count; ++a) {
      char c = a == k ? values[n] : static_cast<char>('Z' - n);
      r.put(e.keys[a].pos, std::string(e.keys[a].len, c));
    }
    return r;
  };
  Record r(e.len);
  ASSERT_EQ(call(e, 15, r), "000");
  for (int n : {5, 1, 3, 2, 4}) {
    r = make(n);
    // A second record with the same value: "02", mapped to "000" (the
    // closing entries have put IO-FILE-STATUS back to "00").
    ASSERT_EQ(call(e, 40, r), "000") << n;
    bool dup = (n == 1 || n == 3) && !e.closes(40);
    EXPECT_EQ(b.status(), dup ? "02" : "00") << n;
    EXPECT_EQ(b.ext(), "   ") << n;
  }
  close(e, r);

  auto which = [&](const Record& q) {
    for (int n = 1; n <= 5; ++n)
      if (q.str() == shown(e, make(n))) return n;
    return 0;
  };
  // Position on "B" (closed: opened as "10" opens it), then read next:
  // the B records in the order written, then C.
  Record q(e.len);
  q.put(e.keys[k].pos, std::string(e.keys[k].len, 'B'));
  ASSERT_EQ(call(e, fn, q), "000");
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
  // A read followed by a record with the same value ends with "02".
  std::vector<int> forward;
  std::vector<std::string> statuses;
  while (call(e, 31, q) == "000") {
    forward.push_back(which(q));
    statuses.push_back(b.status());
    EXPECT_EQ(b.ext(), "   ");
  }
  EXPECT_EQ(b.rc(), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(forward, (std::vector<int>{5, 1, 3, 4}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"02", "02", "00", "00"}));
  if (e.accepts(32)) {
    // From the end, "32" goes back through every record in descending
    // order, the records that share a value in the reverse of their order.
    std::vector<int> backward;
    while (call(e, 32, q) == "000") backward.push_back(which(q));
    EXPECT_EQ(b.rc(), "008");
    EXPECT_EQ(b.status(), "10");
    EXPECT_EQ(backward, (std::vector<int>{4, 3, 1, 5, 2}));
  }
  // A value beyond every record.
  b.set(47, "000");
  q.put(e.keys[k].pos, std::string(e.keys[k].len, 'D'));
  const std::string before = q.str();
  EXPECT_EQ(call(e, fn, q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), before);
}

// A rewrite that gives the record just read another value of the key of
// reference moves it; the position stays where it was. After a plain
// rewrite the reads go on in that key from the old place; a locked (or
// unlocked-read) rewrite reads the record by its prime key first, so they
// go on in prime-key order from the record rewritten. (Entries whose "50"
// closes the file keep no position.)
class MovedRecord : public TemplateTest,
                    public ::testing::WithParamInterface<AltCase> {};

INSTANTIATE_TEST_SUITE_P(Template, MovedRecord, ::testing::ValuesIn([] {
                           std::vector<AltCase> v;
                           for (const AltCase& c : alt_cases())
                             if (!c.e->closes(50)) v.push_back(c);
                           return v;
                         }()),
                         [](const auto& info) {
                           return std::string(info.param.e->name) + "_" +
                                  std::to_string(info.param.code);
                         });

TEST_P(MovedRecord, ReadsGoOnFromWhereItWas) {
  const EntryInfo& e = *GetParam().e;
  const int k = GetParam().key;
  const std::string fn = two_digits(GetParam().code);
  const bool plain = e.rewrite == Rewrite::kPlain;
  // Record n holds 'A' + n in the key under test, 'Z' - n in the others.
  auto make = [&](int n, char value) {
    Record r = numbered_record(e, n, n);
    for (int a = 1; a < e.key_count; ++a) {
      char c = a == k ? value : static_cast<char>('Z' - n);
      r.put(e.keys[a].pos, std::string(e.keys[a].len, c));
    }
    return r;
  };
  auto value_of = [](int n) { return static_cast<char>('A' + n); };
  Record r(e.len);
  ASSERT_EQ(call(e, 15, r), "000");
  for (int n = 1; n <= 5; ++n) {
    r = make(n, value_of(n));
    ASSERT_EQ(call(e, 40, r), "000") << n;
  }
  close(e, r);
  ASSERT_EQ(call(e, 11, r), "000");
  auto position_and_read = [&](int n) {
    Record q(e.len);
    q.put(e.keys[k].pos, std::string(e.keys[k].len, value_of(n)));
    ASSERT_EQ(call(e, fn, q), "000") << n;
    ASSERT_EQ(call(e, 31, q), "000") << n;
    EXPECT_EQ(q.str(), shown(e, make(n, value_of(n)))) << n;
  };
  // Record 3 moves to the end of the key: the next is 4 either way.
  position_and_read(3);
  r = make(3, 'Y');
  ASSERT_EQ(call(e, 50, r), "000");
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), shown(e, make(4, value_of(4))));
  // Record 4 moves too: the one before its old place in the key is 2 (3
  // has gone); before it in prime-key order, 3.
  position_and_read(4);
  r = make(4, 'X');
  ASSERT_EQ(call(e, 50, r), "000");
  if (e.accepts(32)) {
    ASSERT_EQ(call(e, 32, r), "000");
    EXPECT_EQ(r.str(),
              plain ? shown(e, make(2, value_of(2))) : shown(e, make(3, 'Y')));
  } else {
    ASSERT_EQ(call(e, 31, r), "000");
    EXPECT_EQ(r.str(), shown(e, make(5, value_of(5))));
  }
  // The key's order now: 1, 2, 5, then the moved 4 and 3.
  Record q(e.len);
  q.put(e.keys[k].pos, std::string(e.keys[k].len, 'A'));
  ASSERT_EQ(call(e, fn, q), "000");
  std::vector<std::string> order;
  while (call(e, 31, q) == "000")
    order.push_back(q.str().substr(0, e.keys[0].len));
  EXPECT_EQ(b.rc(), "008");
  std::vector<std::string> want;
  for (int n : {1, 2, 5, 4, 3}) want.push_back(numbered_key(e, n));
  EXPECT_EQ(order, want);
}

// ===================================================== browsing backwards

class ReadPrevious : public TemplateTest,
                     public ::testing::WithParamInterface<const EntryInfo*> {};

INSTANTIATE_TEST_SUITE_P(Template, ReadPrevious,
                         ::testing::ValuesIn(entries_where(
                             [](const EntryInfo& e) { return e.accepts(32); })),
                         entry_name);

// "32" (and CLAIMIO's "33") on a closed file opens it as "10" does; after
// "20" it delivers the record positioned on and then the ones before it;
// after a keyed read, the ones before the record read.
TEST_P(ReadPrevious, BackwardsFromAPositionOrAKeyedRead) {
  const EntryInfo& e = *GetParam();
  auto stored = load(e, {3, 1, 4, 2});
  std::vector<int> codes = {32};
  if (e.accepts(33) && e.key_for_33 < 0) codes.push_back(33);
  for (int fn : codes) {
    Record q = numbered_record(e, 3, 0);
    ASSERT_EQ(call(e, 20, q), "000") << fn;
    for (int n : {3, 2, 1}) {
      ASSERT_EQ(call(e, fn, q), "000") << fn;
      EXPECT_EQ(q.str(), stored[n]) << fn;
    }
    EXPECT_EQ(call(e, fn, q), "008") << fn;
    EXPECT_EQ(b.status(), "10") << fn;
    EXPECT_EQ(q.str(), stored[1]);
    b.set(47, "000");
    close(e, q);
  }
  Record r = numbered_record(e, 4, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  for (int n : {3, 2, 1}) {
    ASSERT_EQ(call(e, 32, r), "000");
    EXPECT_EQ(r.str(), stored[n]);
  }
  EXPECT_EQ(call(e, 32, r), "008");
  close(e, r);
  // The first read on a closed file: before the first record.
  EXPECT_EQ(call(e, 32, r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(b.state(e.state), e.open_for_reading);
}

// A delete does not move the position: the next read next delivers the
// record after the one deleted, the next read previous the one before it.
// At an end there is none ("008"), and a read the other way from there
// starts at that end. The file is open for input and output, so the
// deletes do not reopen it.
TEST_P(ReadPrevious, NeighboursOfADeletedRecord) {
  const EntryInfo& e = *GetParam();
  auto stored = load(e, {1, 2, 3, 4, 5, 6});
  Record r(e.len);
  ASSERT_EQ(call(e, 11, r), "000");
  // The record read and deleted, the read after it and the record it
  // delivers (0: "008", and then the other way, record `then`).
  struct Step {
    int deleted, code, want, then;
  };
  for (const Step& s : {Step{3, 31, 4, 0}, Step{4, 32, 2, 0}, Step{6, 32, 5, 0},
                        Step{1, 32, 0, 2}, Step{5, 31, 0, 2}}) {
    const std::string what =
        std::to_string(s.deleted) + " " + std::to_string(s.code);
    r = numbered_record(e, s.deleted, 0);
    ASSERT_EQ(call(e, 30, r), "000") << what;
    ASSERT_EQ(call(e, 60, r), "000") << what;
    if (s.want) {
      ASSERT_EQ(call(e, s.code, r), "000") << what;
      EXPECT_EQ(r.str(), stored[s.want]) << what;
      continue;
    }
    EXPECT_EQ(call(e, s.code, r), "008") << what;
    EXPECT_EQ(b.status(), "10") << what;
    b.set(47, "000");
    ASSERT_EQ(call(e, s.code == 31 ? 32 : 31, r), "000") << what;
    EXPECT_EQ(r.str(), stored[s.then]) << what;
  }
}

// ===================================================== second record view

class SecondView : public TemplateTest,
                   public ::testing::WithParamInterface<const EntryInfo*> {
 protected:
  // What "31" through the view delivers of a view record `v`: the record
  // in the view's length, spaces after it.
  std::string delivered(const EntryInfo& e, const std::string& v) {
    std::string s(e.len, ' ');
    s.replace(0, v.size(), v);
    return s;
  }
  // "31" to the end: "008" with "10", and a read after it "016" with "46",
  // IO-RECORD left as it was by both.
  void reads_past_the_end(const EntryInfo& e, Record& r) {
    const std::string before = r.str();
    EXPECT_EQ(call(e, 31, r), "008");
    EXPECT_EQ(b.status(), "10");
    b.set(47, "000");
    EXPECT_EQ(call(e, 31, r), "016");
    EXPECT_EQ(b.status(), "46");
    EXPECT_EQ(r.str(), before);
    b.set(47, "000");
    ASSERT_EQ(call(e, 90, r), "000");
    EXPECT_EQ(b.state(e.state), 'C');
  }
};

INSTANTIATE_TEST_SUITE_P(Template, SecondView,
                         ::testing::ValuesIn(entries_where(
                             [](const EntryInfo& e) { return e.second_view; })),
                         entry_name);

// The view over the indexed file: each record in the view's length, then
// the end once, and no next record after it.
TEST_P(SecondView, ReadsEveryRecordThenTheEndOnce) {
  const EntryInfo& e = *GetParam();
  auto stored = load(e, {1, 2});
  Record r(e.len);
  ASSERT_EQ(call(e, 13, r), "000");
  EXPECT_EQ(b.state(e.state), 'S');
  for (int n : {1, 2}) {
    ASSERT_EQ(call(e, 31, r), "000") << n;
    EXPECT_EQ(r.str(), delivered(e, stored[n].substr(0, e.view_len))) << n;
  }
  reads_past_the_end(e, r);
}

// The view over a data file that is not an indexed file: empty, or bytes
// of something else, read as the view's records; the last one short
// ("04", which the end-of-call mapping reports as "016") is delivered as
// far as it goes where the entry delivers on any status of class 0.
TEST_P(SecondView, ReadsAPlainFileThenTheEndOnceOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const EntryInfo& e = *GetParam();
  const std::string whole(e.view_len, 'x'), half(e.view_len / 2, 'y');
  for (const std::string& bytes : {std::string(), whole + half}) {
    { std::ofstream(path(e), std::ios::binary) << bytes; }
    Record r(e.len);
    ASSERT_EQ(call(e, 13, r), "000");
    if (!bytes.empty()) {
      ASSERT_EQ(call(e, 31, r), "000");
      EXPECT_EQ(r.str(), delivered(e, whole));
      EXPECT_EQ(call(e, 31, r), "016");
      EXPECT_EQ(b.status(), "04");
      EXPECT_EQ(r.str(), e.delivers_only_on_00 ? delivered(e, whole)
                                               : delivered(e, half));
      b.set(47, "000");
    }
    reads_past_the_end(e, r);
  }
}

// ========================================================== record locks

// A read (or the rewrite of "50") that meets record 3 while another
// process holds it locked: with the retry-on-lock flag on it waits for the
// holder; without it, "019" with 9/068. `setup` runs first in the same
// open: "20" on record 3 for a read next or previous, or an earlier read
// that turned the flag on (which then stays on for the open period).
struct LockCase {
  const EntryInfo* e;
  int code;
  int setup;  // 0, 20, or a read of record 1 that turns the flag on
  bool waits;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.e->name << " " << c.code;
}

std::vector<LockCase> lock_cases() {
  std::vector<LockCase> v;
  // With lock mode none nobody else has the file while it is open: those
  // entries are tested by their group.
  for (const EntryInfo* e :
       entries_where([](const EntryInfo& e) { return !e.lock_mode_none; })) {
    for (int code : {30, 31, 32, 33, 50}) {
      if (!e->accepts(code)) continue;
      if (code == 33 && e->key_for_33 >= 0) continue;
      bool waits = e->retry_reads.has(code) ||
                   (code == 50 && e->rewrite == Rewrite::kLocked);
      v.push_back({e, code, 0, waits});
    }
    // A read the entry does not list, after one it lists, in one open.
    int first = 0;
    for (int c : {30, 31, 32})
      if (e->retry_reads.has(c) && !first) first = c;
    for (int c : {30, 31, 32}) {
      if (first && e->accepts(c) && !e->retry_reads.has(c)) {
        v.push_back({e, c, first, true});
        break;
      }
    }
  }
  return v;
}

class LockedRecord : public TemplateTest,
                     public ::testing::WithParamInterface<LockCase> {};

INSTANTIATE_TEST_SUITE_P(Template, LockedRecord,
                         ::testing::ValuesIn(lock_cases()),
                         [](const auto& info) {
                           const LockCase& c = info.param;
                           std::string n = std::string(c.e->name) + "_" +
                                           std::to_string(c.code);
                           if (c.setup)
                             n += "_after_" + std::to_string(c.setup);
                           return n;
                         });

TEST_P(LockedRecord, WaitsOnlyWithTheRetryFlag) {
  const LockCase& c = GetParam();
  const EntryInfo& e = *c.e;
  auto stored = load(e, {1, 2, 3, 4, 5});
  // The holder is started while this process has no data file open.
  LockHolder h = hold(e, 3);
  ASSERT_EQ(h.first_line(), "locked");
  if (c.setup) {
    // The read that turns the flag on, of record 1 (after "20" there for
    // a read next or previous).
    Record s = numbered_record(e, 1, 0);
    if (c.setup != 30) {
      ASSERT_EQ(call(e, 20, s), "000");
    }
    std::string rc = call(e, c.setup, s);
    EXPECT_TRUE(rc == "000" || rc == "008") << rc;
    b.set(47, "000");
  }
  if (c.code == 31 || c.code == 32 || c.code == 33) {
    Record at3 = numbered_record(e, 3, 0);
    ASSERT_EQ(call(e, 20, at3), "000");
  }
  Record r = numbered_record(e, 3, c.code == 50 ? 6 : 3);
  const std::string sent = r.str();

  if (c.waits) {
    constexpr auto kHeld = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    std::thread release([&h, kHeld] {
      std::this_thread::sleep_for(kHeld);
      h.release();
    });
    EXPECT_EQ(call(e, c.code, r), "000");
    auto waited = std::chrono::steady_clock::now() - t0;
    release.join();
    EXPECT_GE(waited, kHeld);
    if (c.code == 50) {
      Record q = numbered_record(e, 3, 0);
      b.set(47, "000");
      ASSERT_EQ(call(e, 30, q), "000");
      EXPECT_EQ(q.str(), shown(e, r));
      // The rewrite let its own lock go: another process can lock the
      // record now.
      close(e, q);
      LockHolder again = hold(e, 3);
      EXPECT_EQ(again.first_line(), "locked");
    } else {
      EXPECT_EQ(r.str(), stored[3]);
    }
    return;
  }

  EXPECT_EQ(call(e, c.code, r), "019");
  // The entries that close after the operation have put IO-FILE-STATUS
  // back to "00" and keep the extension.
  EXPECT_EQ(b.detail(), e.closes(c.code) ? "00068" : "9/068");
  if (!e.builds_key_1) {
    EXPECT_EQ(r.str(), sent);
  }
  // Nothing was rewritten.
  h.release();
  b.set(47, "000");
  Record q = numbered_record(e, 3, 0);
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), stored[3]);
}

}  // namespace

namespace {

// On a server the practice's directories are those made there: a create
// ("15"; CUSTIO's "40") in any other directory is refused as on the local
// disk, "30" mapped to "010" (ERRIO closes the file that never opened:
// "016" with "42"), an input open finds no file ("002" with "35"; CUSTIO's
// read and counter request "016"), and nothing of it stays: once the directory
// is made the same calls succeed.
TEST_F(TemplateTest, OnAServerACreateInADirectoryNotMadeIsRefused) {
  if (kalvoio::storage_test::on_local_disk())
    GTEST_SKIP() << "the server's directories (the local disk has its own)";
  fs::create_directory("nodir");  // on the local disk only
  use_dir("nodir/");
  for (const EntryInfo& e : kEntries) {
    Record r(e.len);
    if (!e.template_entry) {
      EXPECT_EQ(call(e, 40, r), "010") << e.name;
      EXPECT_EQ(b.status(), "30") << e.name;
      for (int fn : {30, 85}) {
        EXPECT_EQ(call(e, fn, r), "016") << e.name << " " << fn;
        EXPECT_EQ(b.status(), "35") << e.name << " " << fn;
      }
      continue;
    }
    const bool errio = std::string(e.name) == "ERRIO";
    EXPECT_EQ(call(e, 15, r), errio ? "016" : "010") << e.name;
    EXPECT_EQ(b.status(), errio ? "42" : "30") << e.name;
    EXPECT_EQ(b.state(e.state), 'C') << e.name;
    EXPECT_EQ(call(e, 10, r), "002") << e.name;
    EXPECT_EQ(b.status(), "35") << e.name;
  }
  kalvoio::storage_test::make_directory_on_storage("nodir");
  for (const EntryInfo& e : kEntries) {
    Record r(e.len);
    EXPECT_EQ(call(e, e.template_entry ? 15 : 40, r), "000") << e.name;
  }
}

}  // namespace
