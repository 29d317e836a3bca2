// The reference, scheduling and message entries through the entries
// libkalvoio.so exports: the coding tables (PROCIO, DXIO, CODEIO), the
// appointment files (APPTPIO, APPTSIO, APPATIO, APSUMIO), the tables of
// parties and places (PROVIO, REFDRIO, PLACEIO) and the error-message file
// (ERRIO).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
namespace fs = std::filesystem;

using EntryFn = kalvoio_entry_fn;

// What the tests know of each entry.
struct Entry {
  const char* name;
  EntryFn fn;
  const char* physical;
  int state;          // its IO-OPEN-STATE position
  size_t caller_len;  // IO-RECORD
  size_t file_len;    // the stored record
  size_t key_len;     // key 0, at the start of the record
  const char* keys;   // the file's keys, for the helper processes
  std::vector<int> codes;
  char open_for_20;   // the letter "20" leaves on a closed file
  bool closes_after;  // "30", "40" and "50" close the file again
  bool builds_key;    // "40" and "50" change IO-RECORD
  bool shows_path;    // IO-FILE-PATH receives the path
  size_t path_area;
};

// clang-format off
const Entry kEntries[] = {
    // name      entry    file           state caller  file   key0 keys for the helpers
    //   accepted codes                                        "20" closes builds shows area
    {"PROCIO",  PROCIO,  "PROC.DAT",     551,  132,   132,   9,  "0:9:0",
     {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90},             'D', false, false, true,  36},
    {"DXIO",    DXIO,    "DX.DAT",       545,  60,    60,    8,  "0:8:0,8:6:1,14:24:1",
     {10, 11, 15, 20, 21, 30, 31, 32, 33, 40, 50, 60, 90},     'D', false, false, true,  36},
    {"CODEIO",  CODEIO,  "CODES.DAT",    540,  50,    50,    2,  "0:2:0",
     {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},                 'I', false, false, true,  36},
    {"APPTPIO", APPTPIO, "APPTPAT.DAT",  601,  692,   692,   28, "0:28:0,28:16:1",
     {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},             'D', true,  true,  true,  36},
    {"APPTSIO", APPTSIO, "APPTSUM.DAT",  600,  22436, 22436, 12, "0:12:0",
     {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},                 'D', true,  false, true,  36},
    {"APPATIO", APPATIO, "APPAT.DAT",    616,  102,   102,   20, "0:20:0,20:10:1,30:8:1",
     {10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90},         'D', true,  false, true,  36},
    {"APSUMIO", APSUMIO, "APSUM.DAT",    615,  2648,  2848,  12, "0:12:0,16:16:1",
     {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},             'D', true,  false, true,  24},
    {"PROVIO",  PROVIO,  "PROVIDER.DAT", 552,  400,   400,   2,  "0:2:0",
     {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},                 'D', false, false, true,  36},
    {"REFDRIO", REFDRIO, "REFERDR.DAT",  553,  182,   182,   4,  "0:4:0",
     {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90},             'D', false, false, true,  36},
    {"PLACEIO", PLACEIO, "PLACE.DAT",    550,  120,   120,   4,  "0:4:0",
     {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},                 'D', false, false, true,  36},
    {"ERRIO",   ERRIO,   "ERRORS.DAT",   546,  58,    58,    3,  "0:3:0",
     {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},                 'D', false, false, false, 36},
};
// clang-format on

void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

const Entry& entry(const std::string& name) {
  for (const Entry& e : kEntries)
    if (name == e.name) return e;
  std::abort();
}

bool accepts(const Entry& e, int code) {
  for (int c : e.codes)
    if (c == code) return true;
  return false;
}

std::string two_digits(int code) {
  char s[3];
  std::snprintf(s, sizeof s, "%02d", code);
  return s;
}

// Key 0 of record n: zeros ending in the digit n, so that keys sort by n.
std::string key(const Entry& e, int n) {
  std::string k(e.key_len, '0');
  k.back() = static_cast<char>('0' + n);
  return k;
}

// Record n: its key, then letters that depend on the position and on
// `seed`, so that a record moved short, long or shifted shows.
Record rec(const Entry& e, int n, int seed) {
  Record r(e.caller_len);
  for (size_t i = 0; i < e.caller_len; ++i)
    r.r()[i] = static_cast<char>('a' + (i * 7 + seed * 11) % 26);
  r.put(1, key(e, n));
  return r;
}

std::string ms(std::chrono::steady_clock::duration d) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
         " ms";
}

// Every test works in a scratch directory of its own, made the current
// directory so that IO-DATA-DIR can be short ("data/"): APSUMIO's path
// area holds only 24 characters.
class ReferenceTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(scratch_.path());
    fs::create_directory("data");
    use_dir("data/");
    for (const Entry& e : kEntries) b.set_state(e.state, 'C');
  }
  void TearDown() override {
    EntryTest::TearDown();
    fs::current_path(old_cwd_);
  }

  void use_dir(const std::string& dir) {
    dir_ = dir;
    b.set_dir(dir);
  }

  // One call with function code `fn` after resetting the return code. A
  // call may change only the outcome fields, IO-FILE-PATH (to the path
  // composed from IO-DATA-DIR, every entry but ERRIO) and the entry's own
  // open state, and nothing past the caller's record.
  std::string call(const Entry& e, const std::string& fn, Record& r) {
    std::string rc =
        call_entry(b, e.fn, e.name, fn, r, {e.state}, e.shows_path);
    if (e.shows_path) {
      std::string p = (dir_ + e.physical).substr(0, e.path_area);
      p.resize(24, ' ');
      EXPECT_EQ(b.file_path(), p) << e.name << " " << fn;
    }
    return rc;
  }
  std::string call(const Entry& e, int fn, Record& r) {
    return call(e, two_digits(fn), r);
  }

  // The stored file's absolute path, for the helper processes.
  std::string path(const Entry& e) const {
    return scratch_.path() + "data/" + e.physical;
  }

  // Creates the file with records rec(n, n), written in the order given,
  // and closes it. Returns IO-RECORD as each "40" left it.
  std::map<int, std::string> load(const Entry& e, std::vector<int> ns) {
    std::map<int, std::string> stored;
    Record r(e.caller_len);
    EXPECT_EQ(call(e, 15, r), "000");
    for (int n : ns) {
      r = rec(e, n, n);
      EXPECT_EQ(call(e, 40, r), "000");
      stored[n] = r.str();
    }
    EXPECT_EQ(call(e, 90, r), "000");
    return stored;
  }

  // The stored record with key `k`, read whole by another process.
  std::string stored_record(const Entry& e, const std::string& k) {
    std::vector<std::string> args = {RECORD_READER, path(e),
                                     std::to_string(e.file_len), e.keys, k};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string record;
    FILE* from = fdopen(out[0], "rb");
    char buf[4096];
    size_t n;
    while (from && (n = std::fread(buf, 1, sizeof buf, from)) > 0)
      record.append(buf, n);
    if (from) std::fclose(from);
    if (rc == 0) {
      int st;
      waitpid(pid, &st, 0);
    }
    return record;
  }

  LockHolder hold(const Entry& e, int n) {
    return LockHolder(IO_LOCK_HOLDER,
                      {path(e), std::to_string(e.file_len), e.keys, key(e, n)});
  }

 private:
  ScratchDir scratch_;
  fs::path old_cwd_;
  std::string dir_;
};

// ================================================== what every entry does

class EveryEntry : public ReferenceTest,
                   public ::testing::WithParamInterface<Entry> {};

INSTANTIATE_TEST_SUITE_P(Reference, EveryEntry, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return info.param.name; });

TEST_P(EveryEntry, AcceptsItsOwnCodesOnlyAndRefusesAfterAFailure) {
  const Entry& e = GetParam();
  load(e, {1, 2});
  Record r = rec(e, 1, 1);
  for (int code = 0; code < 100; ++code) {
    // Each code from a closed file ("90" leaves every entry closed).
    call(e, 90, r);
    ASSERT_EQ(b.state(e.state), 'C');
    std::string rc = call(e, code, r);
    if (accepts(e, code)) {
      EXPECT_NE(rc, "001") << code;
    } else {
      EXPECT_EQ(rc, "001") << code;
      EXPECT_EQ(b.status(), "00") << code;
      EXPECT_TRUE(b.untouched_except({}, e.shows_path)) << code;
    }
  }
  // A call that begins with a return code other than "000" does nothing
  // but answer "900" with IO-FILE-STATUS "00" (and the path, where the
  // entry shows it).
  b.set(47, "008");
  b.set(71, "40");
  b.set(53, "10");
  b.set(73, std::string(24, '?'));
  b.snapshot();
  r = rec(e, 7, 7);
  EXPECT_EQ(e.fn(b.c(), r.r()), 0);
  EXPECT_EQ(b.rc(), "900");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.file_path() == std::string(24, '?'), !e.shows_path);
  EXPECT_TRUE(b.untouched_except({}, e.shows_path));
  Record q = rec(e, 7, 0);
  std::string before = q.str();
  EXPECT_EQ(call(e, 30, q), "004");  // nothing was written
  EXPECT_EQ(q.str(), before);
}

TEST_P(EveryEntry, CreateWriteReadPositionRewriteDelete) {
  const Entry& e = GetParam();
  const char after_write = e.closes_after ? 'C' : 'D';
  Record r(e.caller_len);
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_TRUE(fs::exists(path(e)));

  std::map<int, std::string> stored;
  for (int n : {5, 1, 3}) {
    r = rec(e, n, n);
    std::string sent = r.str();
    ASSERT_EQ(call(e, 40, r), "000");
    if (!e.builds_key) {
      EXPECT_EQ(r.str(), sent);
    }
    EXPECT_EQ(b.state(e.state), after_write);
    stored[n] = r.str();
  }
  // A duplicate prime key: "004"; the appointment entries' close has put
  // IO-FILE-STATUS back to "00".
  r = rec(e, 3, 7);
  EXPECT_EQ(call(e, 40, r), "004");
  EXPECT_EQ(b.status(), e.closes_after ? "00" : "22");

  // Each record back by its key, whole.
  for (const auto& [n, want] : stored) {
    Record q = rec(e, n, 0);
    ASSERT_EQ(call(e, 30, q), "000") << n;
    EXPECT_EQ(q.str(), want) << n;
    EXPECT_EQ(b.state(e.state), e.closes_after ? 'C' : 'D');
  }
  // A key not on file: "004", IO-RECORD as it was.
  Record q = rec(e, 2, 9);
  std::string before = q.str();
  EXPECT_EQ(call(e, 30, q), "004");
  EXPECT_EQ(b.status(), e.closes_after ? "00" : "23");
  EXPECT_EQ(q.str(), before);

  // Positioned between two keys, read next delivers the higher one and
  // goes on in key order to the end of the file.
  ASSERT_EQ(call(e, 90, q), "000");
  ASSERT_EQ(call(e, 20, q), "000");
  EXPECT_EQ(b.state(e.state), e.open_for_20);
  for (int n : {3, 5}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str(), stored[n]);
  }
  std::string last = q.str();
  EXPECT_EQ(call(e, 31, q), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(q.str(), last);
  // A key above every key: "004" with "23".
  q = rec(e, 9, 9);
  before = q.str();
  EXPECT_EQ(call(e, 20, q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), before);

  // Rewrite: IO-RECORD as the caller sent it; a missing key writes
  // nothing.
  r = rec(e, 3, 4);
  std::string sent = r.str();
  EXPECT_EQ(call(e, 50, r), "000");
  if (!e.builds_key) {
    EXPECT_EQ(r.str(), sent);
  }
  EXPECT_EQ(b.state(e.state), after_write);
  stored[3] = r.str();
  r = rec(e, 4, 4);
  EXPECT_EQ(call(e, 50, r), "004");
  EXPECT_EQ(b.status(), e.closes_after ? "00" : "23");

  // Delete takes only the key.
  r = rec(e, 1, 8);
  sent = r.str();
  EXPECT_EQ(call(e, 60, r), "000");
  EXPECT_EQ(r.str(), sent);
  EXPECT_EQ(b.state(e.state), 'D');
  EXPECT_EQ(call(e, 60, r), "004");
  stored.erase(1);

  // What is left, from a fresh open: 3 rewritten, 5; never 4.
  ASSERT_EQ(call(e, 90, r), "000");
  for (const auto& [n, want] : stored) {
    ASSERT_EQ(call(e, 31, r), "000");
    EXPECT_EQ(r.str(), want) << n;
  }
  EXPECT_EQ(call(e, 31, r), "008");
}

TEST_P(EveryEntry, ImplicitOpenOfAClosedFile) {
  const Entry& e = GetParam();
  auto stored = load(e, {1, 2, 3});
  for (int code : {20, 21, 22, 30, 31, 32, 33, 40, 50, 60}) {
    if (!accepts(e, code)) continue;
    // Record 2 as stored, so that its alternate keys find it too.
    Record r(e.caller_len);
    r.put(1, code == 40 ? rec(e, 7, 7).str() : stored[2]);
    std::string rc = call(e, code, r);
    if (code != 32) {
      EXPECT_EQ(rc, "000") << code;
    }
    char want = code == 20                               ? e.open_for_20
                : code == 40 || code == 50 || code == 60 ? 'D'
                                                         : 'I';
    if (e.closes_after && (code == 30 || code == 40 || code == 50)) want = 'C';
    EXPECT_EQ(b.state(e.state), want) << code;
    b.set(47, "000");
    call(e, 90, r);
  }
  // A write on a file open for input closes it and reopens it for input
  // and output.
  Record r = rec(e, 8, 8);
  ASSERT_EQ(call(e, 10, r), "000");
  EXPECT_EQ(b.state(e.state), 'I');
  EXPECT_EQ(call(e, 40, r), "000");
  EXPECT_EQ(b.state(e.state), e.closes_after ? 'C' : 'D');
  const std::string written = r.str();
  r = rec(e, 8, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  EXPECT_EQ(r.str(), written);

  // An open that fails leaves the letter "C" and creates nothing.
  use_dir("none/");
  for (int code : {10, 11, 20, 21, 22, 30, 31, 32, 33, 40, 50, 60}) {
    if (!accepts(e, code)) continue;
    call(e, 90, r);
    EXPECT_EQ(call(e, code, r), "002") << code;
    EXPECT_EQ(b.state(e.state), 'C') << code;
  }
  EXPECT_FALSE(fs::exists("none"));
}

// ===================================================== browsing backwards

class ReadPrevious : public ReferenceTest,
                     public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Reference, ReadPrevious,
                         ::testing::Values("PROCIO", "DXIO", "REFDRIO"),
                         [](const auto& info) { return info.param; });

TEST_P(ReadPrevious, WalksDownFromAKeyedRead) {
  const Entry& e = entry(GetParam());
  auto stored = load(e, {3, 1, 4, 2});
  Record r = rec(e, 4, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  for (int n : {3, 2, 1}) {
    ASSERT_EQ(call(e, 32, r), "000");
    EXPECT_EQ(r.str(), stored[n]);
  }
  EXPECT_EQ(call(e, 32, r), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(r.str(), stored[1]);
  // From the lowest key there is nothing before.
  b.set(47, "000");
  r = rec(e, 1, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  EXPECT_EQ(call(e, 32, r), "008");
}

// ================================================ alternate-key positions

// An alternate key that "21" or "22" positions on.
struct AltKey {
  const char* entry;
  const char* code;
  size_t offset;
  size_t length;
};

void PrintTo(const AltKey& a, std::ostream* os) {
  *os << a.entry << " " << a.code;
}

class AlternateKey : public ReferenceTest,
                     public ::testing::WithParamInterface<AltKey> {};

INSTANTIATE_TEST_SUITE_P(Reference, AlternateKey,
                         ::testing::Values(AltKey{"DXIO", "21", 14, 24},
                                           AltKey{"APPATIO", "21", 20, 10},
                                           AltKey{"APPATIO", "22", 30, 8},
                                           AltKey{"APSUMIO", "21", 16, 16}),
                         [](const auto& info) {
                           return std::string(info.param.entry) + "_" +
                                  info.param.code;
                         });

TEST_P(AlternateKey, PositionsAndReadsOnInKeyOrderThenOrderWritten) {
  const AltKey& a = GetParam();
  const Entry& e = entry(a.entry);
  auto value = [&](const std::string& v) {
    std::string s = v;
    s.resize(a.length, '-');
    return s;
  };
  const std::vector<std::pair<int, std::string>> writes = {
      {4, "M"}, {2, "B"}, {5, "M"}, {1, "Z"}, {3, "B"}};
  Record r(e.caller_len);
  ASSERT_EQ(call(e, 15, r), "000");
  for (const auto& [n, v] : writes) {
    r = rec(e, n, n);
    r.put(a.offset + 1, value(v));
    ASSERT_EQ(call(e, 40, r), "000");
  }
  ASSERT_EQ(call(e, 90, r), "000");

  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"C", {4, 5, 1}}, {"B", {2, 3, 4, 5, 1}}, {"N", {1}}};
  for (const auto& [from, order] : cases) {
    Record q = rec(e, 0, 0);
    q.put(a.offset + 1, value(from));
    ASSERT_EQ(call(e, a.code, q), "000") << from;
    EXPECT_EQ(b.state(e.state), 'I');  // opened for input
    for (int n : order) {
      ASSERT_EQ(call(e, 31, q), "000") << from << " " << n;
      EXPECT_EQ(q.str().substr(0, e.key_len), key(e, n)) << from;
    }
    EXPECT_EQ(call(e, 31, q), "008") << from;
    b.set(47, "000");
    ASSERT_EQ(call(e, 90, q), "000");
  }
  Record q = rec(e, 0, 0);
  q.put(a.offset + 1, value("ZZ"));
  EXPECT_EQ(call(e, a.code, q), "004");
  EXPECT_EQ(b.status(), "23");
}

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
    r = rec(e, n, n);
    r.put(9, code);
    ASSERT_EQ(call(e, 40, r), "000");
  }
  ASSERT_EQ(call(e, 90, r), "000");

  Record q = rec(e, 0, 0);
  q.put(9, "ABC123");
  ASSERT_EQ(call(e, 33, q), "000");
  EXPECT_EQ(b.state(e.state), 'I');
  EXPECT_EQ(q.str().substr(0, 8), key(e, 5));  // the one written first
  for (int n : {2, 8, 1}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str().substr(0, 8), key(e, n));
  }
  EXPECT_EQ(call(e, 31, q), "008");
  // A code nobody has: "004", IO-RECORD as it was.
  b.set(47, "000");
  q = rec(e, 0, 0);
  q.put(9, "ABC120");
  std::string before = q.str();
  EXPECT_EQ(call(e, 33, q), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(q.str(), before);
  // "20" makes the prime key the key of reference again.
  q = rec(e, 0, 0);
  ASSERT_EQ(call(e, 20, q), "000");
  for (int n : {1, 2, 5}) {
    ASSERT_EQ(call(e, 31, q), "000");
    EXPECT_EQ(q.str().substr(0, 8), key(e, n));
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
  Record r(e.caller_len);
  // "90" on a closed file, twice.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(e, 90, r), "000");
    EXPECT_EQ(b.status(), "00");
    EXPECT_EQ(b.state(e.state), 'C');
  }
  auto stored = load(e, {2, 4, 1, 3});

  // "30" closes: the next "31" opens again and starts at the first record.
  r = rec(e, 3, 0);
  ASSERT_EQ(call(e, 30, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  EXPECT_EQ(b.status(), "00");
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
  EXPECT_EQ(b.state(e.state), 'I');

  // "20" and "31" keep the file open and positioned, to the end and after.
  ASSERT_EQ(call(e, 90, r), "000");
  r = rec(e, 0, 0);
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
  r = rec(e, 2, 0);
  ASSERT_EQ(call(e, 60, r), "000");
  EXPECT_EQ(b.state(e.state), 'D');
  ASSERT_EQ(call(e, 90, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');

  // "40" closes: the next "31" starts at the first record again.
  r = rec(e, 6, 6);
  ASSERT_EQ(call(e, 40, r), "000");
  EXPECT_EQ(b.state(e.state), 'C');
  ASSERT_EQ(call(e, 31, r), "000");
  EXPECT_EQ(r.str(), stored[1]);
  ASSERT_EQ(call(e, 90, r), "000");

  // A failed open is followed by the close too, whose status is not
  // reported: "002" with IO-FILE-STATUS "00".
  use_dir("none/");
  for (int code : {30, 40, 50}) {
    r = rec(e, 1, 1);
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
  r = rec(e, 1, 1);
  std::string sent = r.str();
  ASSERT_EQ(call(e, 40, r), "000");
  std::string stored = stored_record(e, key(e, 1));
  ASSERT_EQ(stored.size(), 2848u) << stored;
  EXPECT_EQ(stored.substr(0, 2648), sent);
  EXPECT_EQ(stored.substr(2648), std::string(200, ' '));
  // A read returns the 2648 bytes written and nothing past them (the
  // guard bytes after IO-RECORD are checked by every call).
  Record q = rec(e, 1, 0);
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), sent);
  ASSERT_EQ(call(e, 31, q), "000");
  EXPECT_EQ(q.str(), sent);
  // A rewrite blanks the tail as well.
  r = rec(e, 1, 5);
  sent = r.str();
  ASSERT_EQ(call(e, 50, r), "000");
  stored = stored_record(e, key(e, 1));
  ASSERT_EQ(stored.size(), 2848u) << stored;
  EXPECT_EQ(stored.substr(0, 2648), sent);
  EXPECT_EQ(stored.substr(2648), std::string(200, ' '));
}

TEST_F(ReferenceTest, ApsumioPathFitsOnlyAFifteenCharacterDirectory) {
  const Entry& e = entry("APSUMIO");
  const std::string d15 = "abcdefghijklmn/";
  const std::string d16 = "abcdefghijklmno/";
  ASSERT_EQ(d15.size(), 15u);
  fs::create_directory(d15);
  fs::create_directory(d16);

  // 15 characters: the whole 24-character path.
  use_dir(d15);
  Record r(2648);
  ASSERT_EQ(call(e, 15, r), "000");
  EXPECT_EQ(b.file_path(), "abcdefghijklmn/APSUM.DAT");
  EXPECT_TRUE(fs::exists(d15 + "APSUM.DAT"));
  r = rec(e, 1, 1);
  ASSERT_EQ(call(e, 40, r), "000");
  Record q = rec(e, 1, 0);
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

TEST_F(ReferenceTest, ErrioCreateClosesWhateverTheOpenGave) {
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

// A read (or the read of "50") of record 3 while another process holds it
// locked: whether it waits, by the entry's retry-on-lock reads.
struct LockCase {
  const char* entry;
  int code;
  int setup;  // "20" on record 3, or "30" on record 2, before a read next
              // or previous; 0 for none
  bool waits;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.entry << " " << c.code;
}

class LockedRecord : public ReferenceTest,
                     public ::testing::WithParamInterface<LockCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reference, LockedRecord,
    ::testing::Values(
        LockCase{"PROCIO",  30, 0,  true},  LockCase{"PROCIO",  31, 20, true},
        LockCase{"PROCIO",  32, 20, true},  LockCase{"PROCIO",  50, 0,  true},
        LockCase{"DXIO",    30, 0,  false}, LockCase{"DXIO",    31, 20, false},
        LockCase{"DXIO",    32, 20, true},  LockCase{"DXIO",    33, 0,  false},
        LockCase{"DXIO",    50, 0,  false},
        LockCase{"CODEIO",  30, 0,  true},  LockCase{"CODEIO",  31, 20, true},
        LockCase{"CODEIO",  50, 0,  true},
        LockCase{"PROVIO",  30, 0,  false}, LockCase{"PROVIO",  31, 20, false},
        LockCase{"PROVIO",  50, 0,  false},
        LockCase{"REFDRIO", 30, 0,  true},  LockCase{"REFDRIO", 31, 20, false},
        LockCase{"REFDRIO", 32, 20, false}, LockCase{"REFDRIO", 50, 0,  true},
        // The flag that "30" turned on stays on for the open's read next.
        LockCase{"REFDRIO", 31, 30, true},
        LockCase{"PLACEIO", 30, 0,  true},  LockCase{"PLACEIO", 31, 20, true},
        LockCase{"PLACEIO", 50, 0,  true},
        LockCase{"ERRIO",   30, 0,  true},  LockCase{"ERRIO",   31, 20, true},
        LockCase{"ERRIO",   50, 0,  true},
        LockCase{"APPTPIO", 30, 0,  false}, LockCase{"APPTPIO", 31, 20, false},
        LockCase{"APPTPIO", 50, 0,  false},
        LockCase{"APPTSIO", 30, 0,  false}, LockCase{"APPTSIO", 31, 20, false},
        LockCase{"APPTSIO", 50, 0,  false},
        LockCase{"APPATIO", 30, 0,  false}, LockCase{"APPATIO", 31, 20, false},
        LockCase{"APPATIO", 50, 0,  false},
        LockCase{"APSUMIO", 30, 0,  false}, LockCase{"APSUMIO", 31, 20, false},
        LockCase{"APSUMIO", 50, 0,  false}),
    [](const auto& info) {
      return std::string(info.param.entry) + "_" +
             std::to_string(info.param.code) +
             (info.param.setup ? "_after_" + std::to_string(info.param.setup)
                               : "");
    });
// clang-format on

TEST_P(LockedRecord, WaitsOnlyWithTheRetryFlag) {
  const LockCase& c = GetParam();
  const Entry& e = entry(c.entry);
  auto stored = load(e, {1, 2, 3, 4, 5});
  LockHolder h = hold(e, 3);
  ASSERT_EQ(h.first_line(), "locked");
  if (c.setup) {
    Record s = rec(e, c.setup == 20 ? 3 : 2, 0);
    ASSERT_EQ(call(e, c.setup, s), "000");
  }
  Record r = rec(e, 3, c.code == 50 ? 6 : 3);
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
    EXPECT_GE(waited, kHeld) << ms(waited);
    if (c.code == 50) {
      EXPECT_EQ(r.str(), sent);
      Record q = rec(e, 3, 0);
      ASSERT_EQ(call(e, 30, q), "000");
      EXPECT_EQ(q.str(), sent);
      // The rewrite let its own lock go: another process can lock the
      // record now.
      LockHolder again = hold(e, 3);
      EXPECT_EQ(again.first_line(), "locked");
    } else {
      EXPECT_EQ(r.str(), stored[3]);
    }
    return;
  }

  EXPECT_EQ(call(e, c.code, r), "019");
  // The appointment entries' close after "30" and "50" puts
  // IO-FILE-STATUS back to "00" and keeps the extension.
  bool closed = e.closes_after && (c.code == 30 || c.code == 50);
  EXPECT_EQ(b.detail(), closed ? "00068" : "9/068");
  if (!e.builds_key) {
    EXPECT_EQ(r.str(), sent);
  }
  // Nothing was rewritten.
  h.release();
  b.set(47, "000");
  Record q = rec(e, 3, 0);
  ASSERT_EQ(call(e, 30, q), "000");
  EXPECT_EQ(q.str(), stored[3]);
}

}  // namespace
