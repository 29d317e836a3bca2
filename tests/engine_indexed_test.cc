// Indexed files: open modes, the statuses of every operation, the position
// rules of read next and read previous, duplicates of alternate keys, and
// reads that follow changes made through another open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/engine_test_util.h"

namespace kalvoio::engine_test {
namespace {

// Gives each test a scratch directory of its own, a path in it and a definition with three keys:
// the prime key (0), an alternate key that allows duplicates (1) and a unique alternate key (2).
// Tests fill the file through create(), act on it through one or more File objects opened with
// def_, and then look at the result through a fresh open, mostly with records() or with_value().
// The table tests derive from this fixture and run one row per test, so no row sees a file that
// another row changed.
class IndexedFile : public ::testing::Test {
 protected:
  IndexedFile()
      : path_(dir_.file("PEOPLE.DAT")),
        area_(path_),
        def_(indexed_def(area_)) {}

  // Opens for output, so a file already there is emptied first and a second call gives the same
  // starting content again. A failed ASSERT here ends only this helper; the calling test goes on.
  void create(bool with_people = true) {
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
    if (with_people) {
      // Checked with ok() and not against kOk, because a record that shares its alternate value
      // with an earlier one is stored with "02", which is a success as well.
      for (const Rec& r : kPeople) ASSERT_TRUE(f.write(r.b).ok());
    }
    ASSERT_EQ(f.close(), kOk);
  }

  // Counts through an open of its own and runs the engine's check of the file on the way, so each
  // use also proves that records and keys still agree. It uses EXPECT because gtest's ASSERT
  // macros cannot stand in a function that returns a value; after a failed open it returns 0.
  uint64_t records() {
    File f;
    uint64_t n = 0;
    EXPECT_EQ(f.open(def_, OpenMode::kInput), kOk);
    EXPECT_EQ(f.count(&n), kOk);
    EXPECT_EQ(f.check(), 0u);
    return n;
  }

  // Prime keys of the records whose key `k` holds `value`, in key order.
  std::vector<std::string> with_value(File& f, int k, const char* value) {
    const KeyDef& kd = def_.keys[k];
    // The value goes into both alternate fields and the prime field stays blank, so this helper
    // serves keys 1 and 2 but not key 0.
    Rec probe("", value, value), r;
    std::vector<std::string> keys;
    // start() finds the first key not below the value, so a missing value either fails here or
    // stops the loop at its first comparison; both give an empty list. It also moves the position
    // of `f`, and a caller in the middle of browsing loses its place.
    if (!f.start(k, probe.b).ok()) return keys;
    // ok() lets "02" through, which each duplicate but the last one gives. The comparison covers
    // the whole key field, so a longer value that only begins the same way ends the list.
    while (f.read_next(r.b).ok() &&
           std::memcmp(r.b + kd.offset, probe.b + kd.offset, kd.length) == 0)
      keys.push_back(r.prime());
    return keys;
  }

  // Members are built in the order they are declared: the path comes from the directory, the area
  // from the path and the definition from the area. Reordering them would let the constructor read
  // a member that is not built yet.
  ScratchDir dir_;
  std::string path_;
  PathArea area_;
  FileDef def_;
};

// ------------------------------------------------------------------ open

struct OpenCase {
  // Becomes part of the gtest test name, so it must be unique within its table and hold only
  // letters and digits.
  const char* name;
  // Whether create() runs before the open; if not, the path names no file.
  bool exists;
  void (*change)(FileDef&);  // the definition given to the open
  OpenMode mode;
  // "00" also tells the test to expect an open file afterwards; any other value makes it check
  // that nothing was touched.
  const char* want;
};

// gtest finds this by argument-dependent lookup and prints the row's name in messages instead of
// the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Leaves the definition as it is. The test calls `change` for every row, so a row without a change
// needs a function here and not a null pointer.
void same(FileDef&) {}

// Each row that expects "39" changes a single property of the definition, so the refusal can only
// come from that property. The last two rows open for output, which would empty the file if the
// definition matched; the refusal therefore has to come before anything is emptied.
const OpenCase kOpenCases[] = {
    {"MissingInput", false, same, OpenMode::kInput, "35"},
    {"MissingInputOutput", false, same, OpenMode::kInputOutput, "35"},
    {"MissingOutputCreates", false, same, OpenMode::kOutput, "00"},
    {"Input", true, same, OpenMode::kInput, "00"},
    {"InputOutput", true, same, OpenMode::kInputOutput, "00"},
    {"OtherRecordLength", true, [](FileDef& d) { d.record_length = 41; },
     OpenMode::kInput, "39"},
    {"OtherKeyLength", true, [](FileDef& d) { d.keys[1].length = 7; },
     OpenMode::kInputOutput, "39"},
    {"OtherKeyOffset", true, [](FileDef& d) { d.keys[2].offset = 15; },
     OpenMode::kInput, "39"},
    {"OtherDuplicates", true, [](FileDef& d) { d.keys[1].duplicates = false; },
     OpenMode::kInputOutput, "39"},
    {"FewerKeys", true, [](FileDef& d) { d.key_count = 2; }, OpenMode::kInput,
     "39"},
    {"PrimeKeyWithDuplicates", true,
     [](FileDef& d) { d.keys[0].duplicates = true; }, OpenMode::kOutput, "39"},
    {"KeyBeyondRecord", true, [](FileDef& d) { d.keys[2].offset = 38; },
     OpenMode::kOutput, "39"},
};

// IndexedFile is already a ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class OpenTable : public IndexedFile,
                  public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTable, GivesStatusAndLeavesRefusedFilesAloneOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const OpenCase& c = GetParam();
  if (c.exists) create();
  std::string before = read_bytes(path_);
  // The change is made to a copy, so def_ still describes the file as it was created and records()
  // can open it after the refusal.
  FileDef d = def_;
  c.change(d);
  File f;
  EXPECT_EQ(f.open(d, c.mode), st(c.want));
  bool opened = std::string(c.want) == "00";
  EXPECT_EQ(f.is_open(), opened);
  EXPECT_EQ(f.mode(), opened ? c.mode : OpenMode::kClosed);
  if (opened) {
    EXPECT_EQ(f.close(), kOk);
  } else {
    // A refused open leaves the object closed, so close() answers as it does for a definition that
    // was never opened.
    EXPECT_EQ(f.close(), st("42"));
    EXPECT_EQ(std::filesystem::exists(path_), c.exists);
    EXPECT_EQ(read_bytes(path_), before) << "a refused open changed the file";
    // The file is still good for its own definition.
    if (c.exists) {
      EXPECT_EQ(records(), std::size(kPeople));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, OpenTable, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(IndexedFile, OpenOutputEmptiesAnExistingFile) {
  create();
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
  // Starts at a value other than 0, so a count() that never stored its result would fail the next
  // check.
  uint64_t n = 99;
  EXPECT_EQ(f.count(&n), kOk);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f.write(Rec("Z01", "NEW", "U99").b), kOk);
  ASSERT_EQ(f.close(), kOk);
  EXPECT_EQ(records(), 1u);
  // The alternate keys were emptied with the records.
  File g;
  ASSERT_EQ(g.open(def_, OpenMode::kInput), kOk);
  // Only Z01 with NEW and U99 is in the file now. An alternate entry left over from the old
  // records would make one of these two reads find something other than "23".
  Rec r("", "SMITH", "U01");
  EXPECT_EQ(g.read(1, r.b), st("23"));
  EXPECT_EQ(g.read(2, r.b), st("23"));
}

TEST_F(IndexedFile, SecondOpenOfAnOpenDefinitionAndCloseOfAClosedOne) {
  create();
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  // The second open is refused with "41" and must not disturb the first: the mode stays input and
  // the read of P02 still works.
  EXPECT_EQ(f.open(def_, OpenMode::kInputOutput), st("41"));
  EXPECT_EQ(f.mode(), OpenMode::kInput);  // still open as it was
  Rec r("P02");
  EXPECT_EQ(f.read(0, r.b), kOk);
  EXPECT_EQ(f.close(), kOk);
  EXPECT_EQ(f.close(), st("42"));
  // A closed definition opens again.
  EXPECT_EQ(f.open(def_, OpenMode::kInputOutput), kOk);
}

// ---------------------------------------------- every operation's status

enum class Op {
  kStart,
  kRead,
  kNext,
  kPrev,
  kWrite,
  kRewrite,
  kDelete,
  kClose
};

struct OpCase {
  const char* name;
  OpenMode mode;  // kClosed: the operation runs on a closed definition
  Op op;
  Rec rec;
  const char* want;
  // The file starts with five records. An open for output empties it, so those rows expect 0, or 1
  // after a write; a write in input-output mode makes 6 and a delete makes 4.
  uint64_t records_after;
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// A closed definition and a wrong open mode are refused with the same statuses: "47" for start and
// the reads, "48" for write, "49" for rewrite and delete. In the duplicate rows only one key
// clashes: WriteDuplicateUnique sends a new prime key P06 and an alternate value X that nobody
// holds, so its "22" can only come from U02.
const OpCase kOpCases[] = {
    {"ClosedStart", OpenMode::kClosed, Op::kStart, {"P01"}, "47", 5},
    {"ClosedRead", OpenMode::kClosed, Op::kRead, {"P01"}, "47", 5},
    {"ClosedNext", OpenMode::kClosed, Op::kNext, {}, "47", 5},
    {"ClosedPrevious", OpenMode::kClosed, Op::kPrev, {}, "47", 5},
    {"ClosedWrite",
     OpenMode::kClosed,
     Op::kWrite,
     {"P06", "X", "U06"},
     "48",
     5},
    {"ClosedRewrite", OpenMode::kClosed, Op::kRewrite, kPeople[3], "49", 5},
    {"ClosedDelete", OpenMode::kClosed, Op::kDelete, {"P02"}, "49", 5},
    {"ClosedClose", OpenMode::kClosed, Op::kClose, {}, "42", 5},
    {"InputRead", OpenMode::kInput, Op::kRead, {"P02"}, "00", 5},
    {"InputReadMissing", OpenMode::kInput, Op::kRead, {"P99"}, "23", 5},
    {"InputStartMissing", OpenMode::kInput, Op::kStart, {"P99"}, "23", 5},
    {"InputWrite", OpenMode::kInput, Op::kWrite, {"P06", "X", "U06"}, "48", 5},
    {"InputRewrite", OpenMode::kInput, Op::kRewrite, kPeople[3], "49", 5},
    {"InputDelete", OpenMode::kInput, Op::kDelete, {"P02"}, "49", 5},
    {"OutputStart", OpenMode::kOutput, Op::kStart, {"P01"}, "47", 0},
    {"OutputRead", OpenMode::kOutput, Op::kRead, {"P01"}, "47", 0},
    {"OutputNext", OpenMode::kOutput, Op::kNext, {}, "47", 0},
    {"OutputPrevious", OpenMode::kOutput, Op::kPrev, {}, "47", 0},
    {"OutputRewrite", OpenMode::kOutput, Op::kRewrite, kPeople[3], "49", 0},
    {"OutputDelete", OpenMode::kOutput, Op::kDelete, {"P02"}, "49", 0},
    {"OutputWrite",
     OpenMode::kOutput,
     Op::kWrite,
     {"P06", "X", "U06"},
     "00",
     1},
    {"WriteNew",
     OpenMode::kInputOutput,
     Op::kWrite,
     {"P06", "X", "U06"},
     "00",
     6},
    {"WriteSharingAlternate",
     OpenMode::kInputOutput,
     Op::kWrite,
     {"P06", "JONES", "U06"},
     "02",
     6},
    {"WriteDuplicatePrime",
     OpenMode::kInputOutput,
     Op::kWrite,
     {"P02", "X", "U06"},
     "22",
     5},
    {"WriteDuplicateUnique",
     OpenMode::kInputOutput,
     Op::kWrite,
     {"P06", "X", "U02"},
     "22",
     5},
    {"Rewrite", OpenMode::kInputOutput, Op::kRewrite, kPeople[3], "00", 5},
    {"RewriteMissing",
     OpenMode::kInputOutput,
     Op::kRewrite,
     {"P99", "X", "U99"},
     "23",
     5},
    {"RewriteToDuplicateUnique",
     OpenMode::kInputOutput,
     Op::kRewrite,
     {"P02", "JONES", "U01"},
     "22",
     5},
    {"Delete", OpenMode::kInputOutput, Op::kDelete, {"P02"}, "00", 4},
    {"DeleteMissing", OpenMode::kInputOutput, Op::kDelete, {"P99"}, "23", 5},
};

class OpTable : public IndexedFile,
                public ::testing::WithParamInterface<OpCase> {};

TEST_P(OpTable, GivesStatusAndChangesOnlyWhatItMay) {
  const OpCase& c = GetParam();
  create();
  File f;
  // Rows with kClosed skip the open but still have the full file on disk, which is why they expect
  // five records afterwards.
  if (c.mode != OpenMode::kClosed) {
    ASSERT_EQ(f.open(def_, c.mode), kOk);
  }
  // Works on a copy, so that c.rec still holds what was sent when the record area is compared
  // below.
  Rec r = c.rec;
  Status s = kOk;
  switch (c.op) {
    case Op::kStart:
      s = f.start(0, r.b);
      break;
    case Op::kRead:
      s = f.read(0, r.b);
      break;
    case Op::kNext:
      s = f.read_next(r.b);
      break;
    case Op::kPrev:
      s = f.read_previous(r.b);
      break;
    case Op::kWrite:
      s = f.write(r.b);
      break;
    case Op::kRewrite:
      s = f.rewrite(r.b);
      break;
    case Op::kDelete:
      s = f.erase(r.b);
      break;
    case Op::kClose:
      s = f.close();
      break;
  }
  EXPECT_EQ(s, st(c.want));
  // The one row whose read succeeds asks for P02, whose text is "second". A new row that reads
  // another record successfully would need an expected text of its own.
  if (c.op == Op::kRead && s.ok()) {
    EXPECT_EQ(r.text(), "second");
  }
  // Only the reads may fill the record area. Start, write, rewrite, delete and close must leave it
  // as the caller sent it, whether they succeed or fail.
  if (c.op != Op::kRead && c.op != Op::kNext && c.op != Op::kPrev) {
    EXPECT_EQ(std::memcmp(r.b, c.rec.b, kRecLen), 0) << "record area changed";
  }
  // The status is ignored, since in the closed rows and after kClose there is nothing left to
  // close.
  f.close();
  EXPECT_EQ(records(), c.records_after);
}

INSTANTIATE_TEST_SUITE_P(Engine, OpTable, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(IndexedFile, RefusedWritesLeaveRecordsAndKeysAsTheyWere) {
  create();
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInputOutput), kOk);
  // A duplicate prime key: the stored record keeps its content.
  EXPECT_EQ(f.write(Rec("P02", "BROWN", "U09", "intruder").b), st("22"));
  // A duplicate of the unique key: nor is the other alternate key written.
  EXPECT_EQ(f.write(Rec("P09", "BROWN", "U02", "intruder").b), st("22"));
  // A rewrite onto another record's unique value changes nothing.
  EXPECT_EQ(f.rewrite(Rec("P04", "BROWN", "U05", "intruder").b), st("22"));
  Rec r("P02");
  ASSERT_EQ(f.read(0, r.b), kOk);
  EXPECT_EQ(r.text(), "second");
  r = Rec("P04");
  ASSERT_EQ(f.read(0, r.b), kOk);
  EXPECT_EQ(r.text(), "fourth");
  EXPECT_EQ(r.alt(), "ADAMS");
  // BROWN stood in all three refused records and U09 in the first, so finding either would mean
  // that a refused change had left part of its keys behind.
  r = Rec("", "BROWN");
  EXPECT_EQ(f.read(1, r.b), st("23"));
  r = Rec("", "", "U09");
  EXPECT_EQ(f.read(2, r.b), st("23"));
  EXPECT_EQ(f.check(), 0u);
  f.close();
  EXPECT_EQ(records(), 5u);
}

// ------------------------------------------------------- position rules

enum class Step { kStart, kStartPart, kRead, kNext, kPrev };

struct Move {
  Step step;
  // Used by start and read only. Read next and read previous follow the key that the last start or
  // keyed read chose, or the prime key after an open.
  int key;
  const char* value;  // start/read: the key value (for kStartPart its length
                      // is the comparison length)
  const char* want;
  const char* got;  // the prime key read, for class 0
};

struct Script {
  const char* name;
  // Run in order on one open, each move beginning at the position the one before it left; the
  // first begins where a fresh open stands.
  std::vector<Move> moves;
};

void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

// Key and value are only fillers here. `got` stays empty for a move that fails, because it is
// compared only after a successful read.
Move next(const char* want, const char* got = "") {
  return {Step::kNext, 0, "", want, got};
}
Move prev(const char* want, const char* got = "") {
  return {Step::kPrev, 0, "", want, got};
}
Move start(int key, const char* value, const char* want) {
  return {Step::kStart, key, value, want, ""};
}
// The length of `value` is the number of key bytes compared: "P0" compares two bytes, and P01 is
// the first record that matches.
Move start_part(int key, const char* value, const char* want) {
  return {Step::kStartPart, key, value, want, ""};
}
Move read(int key, const char* value, const char* want, const char* got = "") {
  return {Step::kRead, key, value, want, got};
}

// After a start, the first read in either direction returns the record found; after a keyed read,
// it goes past the record. Running off an end gives "10" and keeps a place there: turning back
// returns the record at that end, while going on the same way gives "46". A failed start or keyed
// read leaves no place, so both directions give "46". On the alternate key, "02" means that
// another record with the same value follows in the direction of reading: forwards P03 and P01
// give it and P05 does not; backwards P05 and P01 give it and P03 does not.
const Script kScripts[] = {
    {"OpenThenNextReadsFirst", {next("00", "P01"), next("00", "P02")}},
    {"OpenThenPreviousIsAtEnd", {prev("10"), next("00", "P01")}},
    {"StartThenNextReadsFound",
     {start(0, "P03", "00"), next("00", "P03"), next("00", "P04")}},
    {"StartThenPreviousReadsFound",
     {start(0, "P03", "00"), prev("00", "P03"), prev("00", "P02")}},
    {"StartBetweenKeys", {start(0, "P025", "00"), next("00", "P03")}},
    {"StartComparesGivenLength",
     {start_part(0, "P0", "00"), next("00", "P01")}},
    {"StartBeyondLast", {start(0, "P99", "23"), next("46"), prev("46")}},
    {"FailedReadLeavesNoPosition",
     {read(0, "P99", "23"), prev("46"), next("46")}},
    {"StartAfterFailure",
     {read(0, "P99", "23"), start(0, "P02", "00"), next("00", "P02")}},
    {"KeyedReadSetsPosition",
     {read(0, "P02", "00", "P02"), next("00", "P03"), prev("00", "P02"),
      prev("00", "P01")}},
    {"AtEndPreviousReadsLast",
     {start(0, "P05", "00"), next("00", "P05"), next("10"), prev("00", "P05"),
      prev("00", "P04")}},
    {"AtEndNextAgainIs46",
     {start(0, "P05", "00"), next("00", "P05"), next("10"), next("46")}},
    {"AtBeginNextReadsFirst",
     {start(0, "P01", "00"), prev("00", "P01"), prev("10"), next("00", "P01"),
      next("00", "P02")}},
    {"AtBeginPreviousAgainIs46",
     {read(0, "P01", "00", "P01"), prev("10"), prev("46")}},
    // Alternate key with duplicates: ADAMS P04, JONES P02, SMITH P03 P01 P05.
    {"AlternateReadFirstDuplicate",
     {read(1, "SMITH", "02", "P03"), next("02", "P01"), next("00", "P05"),
      next("10")}},
    {"AlternateBackwards",
     {read(1, "SMITH", "02", "P03"), prev("00", "P02"), prev("00", "P04"),
      prev("10")}},
    {"AlternateDuplicatesBackwards",
     {read(1, "SMITH", "02", "P03"), next("02", "P01"), next("00", "P05"),
      next("10"), prev("02", "P05"), prev("02", "P01"), prev("00", "P03"),
      prev("00", "P02")}},
    {"AlternateReadMissing", {read(1, "BROWN", "23"), next("46")}},
    {"AlternateStart", {start(1, "K", "00"), next("02", "P03")}},
    {"AlternateStartThenPrevious",
     {start(1, "SMITH", "00"), prev("00", "P03"), prev("00", "P02")}},
    {"AlternateStartPart", {start_part(1, "SM", "00"), next("02", "P03")}},
    {"AlternateStartBeyond", {start(1, "ZZ", "23"), prev("46")}},
    {"UniqueAlternate",
     {read(2, "U04", "00", "P04"), next("00", "P05"), next("10")}},
    {"UniqueAlternateMissing", {read(2, "U06", "23"), next("46")}},
    {"KeyedReadChangesKeyOfReference",
     {read(1, "JONES", "00", "P02"), next("02", "P03"),
      read(0, "P03", "00", "P03"), next("00", "P04")}},
};

class PositionTable : public IndexedFile,
                      public ::testing::WithParamInterface<Script> {};

TEST_P(PositionTable, FollowsTheRules) {
  create();
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  int n = 0;
  for (const Move& m : GetParam().moves) {
    SCOPED_TRACE("move " + std::to_string(++n));
    // The marker text makes it visible if a move writes to the record area without reading a
    // record.
    Rec r("", "", "", "untouched");
    if (m.step != Step::kNext && m.step != Step::kPrev) {
      const KeyDef& kd = def_.keys[m.key];
      // The probe holds the value in all three key fields, but only the field of the key in use is
      // copied into the record area. The other fields stay blank, so a search that used the wrong
      // key would not find the expected record.
      Rec probe(m.value, m.value, m.value);
      std::memcpy(r.b + kd.offset, probe.b + kd.offset, kd.length);
    }
    Rec before = r;
    Status s = kOk;
    switch (m.step) {
      case Step::kStart:
        s = f.start(m.key, r.b);
        break;
      case Step::kStartPart:
        s = f.start(m.key, r.b, std::strlen(m.value));
        break;
      case Step::kRead:
        s = f.read(m.key, r.b);
        break;
      case Step::kNext:
        s = f.read_next(r.b);
        break;
      case Step::kPrev:
        s = f.read_previous(r.b);
        break;
    }
    // Stops the script at the first wrong status, because every later move depends on the position
    // this one left.
    ASSERT_EQ(s, st(m.want));
    // A successful start only sets the position, so it belongs with the failures here: the record
    // area must be unchanged after it.
    if (s.ok() && m.step != Step::kStart && m.step != Step::kStartPart) {
      EXPECT_EQ(r.prime(), m.got);
    } else {
      EXPECT_EQ(std::memcmp(r.b, before.b, kRecLen), 0)
          << "record area changed without a record read";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, PositionTable, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return info.param.name; });

TEST_F(IndexedFile, EmptyFileIsAtEndBothWays) {
  create(false);
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  Rec r;
  EXPECT_EQ(f.read_next(r.b), st("10"));
  // "10" and not "46": read next left the position at the end, and turning round from there meets
  // the beginning at once. A second read next would have been the repeated move that gives "46".
  EXPECT_EQ(f.read_previous(r.b), st("10"));
  EXPECT_EQ(f.start(1, r.b), st("23"));
}

// ------------------------------------------------------------ duplicates

TEST_F(IndexedFile, DuplicatesKeepWriteOrderThroughRewriteAndDelete) {
  create(false);
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInputOutput), kOk);
  // "00" because nobody holds X yet; the next two writes give "02". C is written before B on
  // purpose, so that write order (A, C, B) differs from prime key order (A, B, C).
  EXPECT_EQ(f.write(Rec("A", "X", "UA").b), st("00"));
  EXPECT_EQ(f.write(Rec("C", "X", "UC").b), st("02"));
  EXPECT_EQ(f.write(Rec("B", "X", "UB").b), st("02"));
  EXPECT_EQ(f.write(Rec("D", "Y", "UD").b), st("00"));
  using V = std::vector<std::string>;
  // with_value() moves the position of `f`. That does no harm in this test, since its writes,
  // rewrites and deletes name their record by prime key.
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "C", "B"}));

  // Unchanged value, other fields changed: the record keeps its place.
  EXPECT_EQ(f.rewrite(Rec("C", "X", "UC", "changed").b), st("02"));
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "C", "B"}));
  // A changed value puts the record last among its new value's duplicates,
  // and coming back puts it last again.
  EXPECT_EQ(f.rewrite(Rec("C", "Y", "UC").b), st("02"));
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "B"}));
  EXPECT_EQ(with_value(f, 1, "Y"), (V{"D", "C"}));
  EXPECT_EQ(f.rewrite(Rec("C", "X", "UC").b), st("02"));
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "B", "C"}));
  // A value held by nobody else: "00".
  EXPECT_EQ(f.rewrite(Rec("D", "Y", "UD", "alone").b), st("00"));
  EXPECT_EQ(f.rewrite(Rec("D", "Z", "UD").b), st("00"));
  // A change of the unique key alone keeps the duplicate's place.
  EXPECT_EQ(f.rewrite(Rec("A", "X", "UE").b), st("02"));
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "B", "C"}));

  // Only the prime key is filled in, so the alternate entries to remove have to be found from the
  // stored record and not from the record area.
  EXPECT_EQ(f.erase(Rec("B").b), st("00"));
  EXPECT_EQ(with_value(f, 1, "X"), (V{"A", "C"}));
  EXPECT_EQ(f.erase(Rec("A").b), st("00"));
  EXPECT_EQ(f.rewrite(Rec("C", "X", "UC").b), st("00"));  // alone now
  // A new duplicate goes after the survivors, never into a freed place.
  EXPECT_EQ(f.write(Rec("A", "X", "UA").b), st("02"));
  // A was the first X at the start and comes last now: the place among duplicates follows the time
  // of writing, not the prime key.
  EXPECT_EQ(with_value(f, 1, "X"), (V{"C", "A"}));
  EXPECT_EQ(f.check(), 0u);
}

TEST_F(IndexedFile, DuplicateOrderSurvivesReopen) {
  create();
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInputOutput), kOk);
  EXPECT_EQ(f.rewrite(Rec("P03", "SMITH", "U03", "third again").b), st("02"));
  ASSERT_EQ(f.close(), kOk);
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  // P03 before P01 is the order of writing. An order rebuilt from the prime keys at the reopen
  // would put P01 first.
  EXPECT_EQ(with_value(f, 1, "SMITH"),
            (std::vector<std::string>{"P03", "P01", "P05"}));
}

// ------------------------------------------------------- locked rewrite

// rewrite_locked() is the locked read, the rewrite and the release in one
// step: every outcome must be the one the three steps give.
struct LockedRewriteCase {
  const char* name;
  // The record as it should be stored; its prime key names the record to lock and rewrite.
  Rec sent;
  OpenMode mode = OpenMode::kInputOutput;
  LockMode lock_mode = LockMode::kManual;
  // Another open holds this record's lock (then a locked rewrite takes its
  // own record's lock before the change).
  const char* held_elsewhere = nullptr;
};

void PrintTo(const LockedRewriteCase& c, std::ostream* os) { *os << c.name; }

// Plays each row twice on a freshly created file, once as three calls and once as the single call,
// and compares everything a caller or another open could notice. The table holds no expected
// results: the run with three steps is the reference.
class LockedRewrite : public IndexedFile,
                      public ::testing::WithParamInterface<LockedRewriteCase> {
 protected:
  struct Outcome {
    // `next` is the status of a read next made right after the operation; together with `after` it
    // shows which position the operation left.
    Status status, next;
    bool read_done = false;
    std::string area, after, order;
    // Stays true in rows where the lock is not probed, so both runs agree there.
    bool lock_released = true;
  };

  Outcome run(bool one_step) {
    const LockedRewriteCase& c = GetParam();
    Outcome o;
    create();
    FileDef d = def_;
    // Only `f` gets the row's lock mode; the other opens in this function use def_ unchanged.
    d.lock_mode = c.lock_mode;
    File f, other;
    EXPECT_EQ(f.open(d, c.mode), kOk);
    Rec held(c.held_elsewhere ? c.held_elsewhere : "");
    // This lock is held until other.close() further down, so it is in force during the operation
    // and during the probe.
    if (c.held_elsewhere) {
      EXPECT_EQ(other.open(def_, OpenMode::kInputOutput), kOk);
      EXPECT_EQ(other.read(0, held.b, true), kOk);
    }
    // The fields besides the prime key hold values that are in no record, so the area compared
    // afterwards shows whether the operation filled it or left it alone.
    Rec area("", "OLD", "OLD", "what the area held");
    area.put(0, 6, c.sent.prime().c_str());
    if (one_step) {
      o.status = f.rewrite_locked(area.b, c.sent.b, &o.read_done);
    } else {
      o.status = f.read(0, area.b, true);
      o.read_done = o.status.is_class0();
      if (o.read_done) {
        // The sent record replaces the area only after a successful read. When the read fails, the
        // caller's area keeps what it held, and rewrite_locked() has to match that.
        std::memcpy(area.b, c.sent.b, kRecLen);
        o.status = f.rewrite(area.b);
      }
      // Reached after a refused read or rewrite too, so the single call must not keep its lock on
      // failure either.
      f.release_locks();
    }
    o.area = area.b;
    Rec r;
    o.next = f.read_next(r.b);
    o.after = r.b;
    if (c.lock_mode == LockMode::kManual && c.mode == OpenMode::kInputOutput) {
      File third;
      EXPECT_EQ(third.open(def_, OpenMode::kInputOutput), kOk);
      Rec probe(c.sent.prime().c_str());
      // Asked while `f` is still open, so a lock it had kept would show up as kRecordLocked. In
      // the row LockedElsewhere the lock of `other` on P01 makes the answer false in both runs,
      // which still compares equal. Any other status, such as the one for the missing P09, counts
      // as released.
      Status t = third.read(0, probe.b, true);
      o.lock_released = t != kRecordLocked;
    }
    other.close();
    f.close();
    File all;
    EXPECT_EQ(all.open(def_, OpenMode::kInput), kOk);
    // Writes down the order within each group of duplicates. When P04 moves from ADAMS to SMITH,
    // the text becomes "P03 P01 P05 P04 | P02 | | | ", so a wrong place or an entry left in the
    // old group shows up as a difference.
    for (const char* v : {"SMITH", "JONES", "ADAMS", "NEW"}) {
      for (const std::string& k : with_value(all, 1, v)) o.order += k + " ";
      o.order += "| ";
    }
    // with_value() left the position on the alternate key. This start goes back to the first
    // record of the prime key, so the loop after it collects every record in full.
    all.start(0, Rec("").b);
    while (all.read_next(r.b).ok()) o.order += std::string(r.b) + "\n";
    return o;
  }
};

TEST_P(LockedRewrite, GivesWhatTheThreeStepsGive) {
  Outcome steps = run(false);
  Outcome one = run(true);
  EXPECT_EQ(one.status, steps.status);
  EXPECT_EQ(one.read_done, steps.read_done);
  EXPECT_EQ(one.area, steps.area);
  EXPECT_EQ(one.next, steps.next);
  EXPECT_EQ(one.after, steps.after);
  EXPECT_EQ(one.lock_released, steps.lock_released);
  EXPECT_EQ(one.order, steps.order);
}

// The rows named "BesideAnotherLock" repeat earlier changes while another open holds the lock of a
// different record, so success, a missing record and a taken unique key are each compared in that
// situation as well. In both rows with a taken key, P04 keeps its ADAMS and asks for U02, which
// P02 holds.
const LockedRewriteCase kLockedRewrites[] = {
    {"Rewrites", {"P01", "SMITH", "U01", "changed"}},
    {"KeepsItsPlaceAmongDuplicates", {"P03", "SMITH", "U03", "changed"}},
    {"MovesToTheEndOfItsNewGroup", {"P04", "SMITH", "U04", "was adams"}},
    {"MissingRecord", {"P09", "NEW", "U09", "nobody"}},
    {"UniqueKeyTaken", {"P04", "ADAMS", "U02", "clash"}},
    {"LockedElsewhere",
     {"P01", "SMITH", "U01", "changed"},
     OpenMode::kInputOutput,
     LockMode::kManual,
     "P01"},
    {"RewritesBesideAnotherLock",
     {"P01", "SMITH", "U01", "changed"},
     OpenMode::kInputOutput,
     LockMode::kManual,
     "P02"},
    {"MovesBesideAnotherLock",
     {"P04", "SMITH", "U04", "was adams"},
     OpenMode::kInputOutput,
     LockMode::kManual,
     "P02"},
    {"MissingRecordBesideAnotherLock",
     {"P09", "NEW", "U09", "nobody"},
     OpenMode::kInputOutput,
     LockMode::kManual,
     "P02"},
    {"UniqueKeyTakenBesideAnotherLock",
     {"P04", "ADAMS", "U02", "clash"},
     OpenMode::kInputOutput,
     LockMode::kManual,
     "P01"},
    {"InputOpen", {"P01", "SMITH", "U01", "changed"}, OpenMode::kInput},
    {"WithoutRecordLocks",
     {"P02", "NEW", "U02", "changed"},
     OpenMode::kInputOutput,
     LockMode::kNone},
};
INSTANTIATE_TEST_SUITE_P(Engine, LockedRewrite,
                         ::testing::ValuesIn(kLockedRewrites),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------- changes through another open

TEST_F(IndexedFile, ReadNextContinuesAfterChangesThroughAnotherOpen) {
  create();
  File reader, writer;
  ASSERT_EQ(reader.open(def_, OpenMode::kInput), kOk);
  ASSERT_EQ(writer.open(def_, OpenMode::kInputOutput), kOk);
  Rec r("P02");
  ASSERT_EQ(reader.read(0, r.b), kOk);

  // The next record is deleted and one is put between.
  ASSERT_EQ(writer.erase(Rec("P03").b), kOk);
  // P021 sorts after P02 and before P03, so it falls exactly where the reader will look next.
  ASSERT_EQ(writer.write(Rec("P021", "NEW", "U21").b), kOk);
  ASSERT_EQ(reader.read_next(r.b), kOk);
  EXPECT_EQ(r.prime(), "P021");
  // A rewrite is seen at once, not as it stood in an older snapshot.
  ASSERT_EQ(writer.rewrite(Rec("P04", "ADAMS", "U04", "changed").b), kOk);
  // P03 is deleted, so the record after P021 is P04, already with its new text.
  ASSERT_EQ(reader.read_next(r.b), kOk);
  EXPECT_EQ(r.prime(), "P04");
  EXPECT_EQ(r.text(), "changed");
  // The record read is deleted: read previous steps to the one before it.
  ASSERT_EQ(writer.erase(Rec("P04").b), kOk);
  ASSERT_EQ(reader.read_previous(r.b), kOk);
  EXPECT_EQ(r.prime(), "P021");
  // Past the end, a record written later is found in the other direction.
  ASSERT_EQ(reader.start(0, Rec("P05").b), kOk);
  ASSERT_EQ(reader.read_next(r.b), kOk);
  ASSERT_EQ(reader.read_next(r.b), st("10"));
  // "02" because P021 holds NEW already. The reader has met the end by now, and P06 becomes the
  // last record behind its back.
  ASSERT_EQ(writer.write(Rec("P06", "NEW", "U06").b), st("02"));
  ASSERT_EQ(reader.read_previous(r.b), kOk);
  EXPECT_EQ(r.prime(), "P06");
}

TEST_F(IndexedFile, ReadNextKeepsItsPlaceAmongDuplicatesChangedElsewhere) {
  create();
  File reader, writer;
  ASSERT_EQ(reader.open(def_, OpenMode::kInput), kOk);
  ASSERT_EQ(writer.open(def_, OpenMode::kInputOutput), kOk);
  Rec r("", "SMITH");
  // SMITH stands as P03, P01, P05 at this point, and "02" says that more of them follow.
  ASSERT_EQ(reader.read(1, r.b), st("02"));
  EXPECT_EQ(r.prime(), "P03");

  // A new SMITH goes last; the next duplicate is deleted.
  ASSERT_EQ(writer.write(Rec("P07", "SMITH", "U07").b), st("02"));
  ASSERT_EQ(writer.erase(Rec("P01").b), kOk);
  // The order is now P03, P05, P07. P05 comes next with "02", because the new P07 still follows
  // it.
  ASSERT_EQ(reader.read_next(r.b), st("02"));
  EXPECT_EQ(r.prime(), "P05");
  // The record read moves away to another value: the reader goes on from
  // the place it stood at, not from the record's new place.
  ASSERT_EQ(writer.rewrite(Rec("P05", "ADAMS", "U05").b), st("02"));
  // P05 now stands under ADAMS, and going on from there would lead to JONES. From the old place in
  // SMITH the next record is P07, the last one, hence "00".
  ASSERT_EQ(reader.read_next(r.b), st("00"));
  EXPECT_EQ(r.prime(), "P07");
  // Behind the reader, P03 moves to the end of SMITH and is read again.
  ASSERT_EQ(writer.rewrite(Rec("P03", "JONES", "U03").b), st("02"));
  // Back in SMITH, P03 goes behind P07, which gives the order P07, P03. The reader stands on P07,
  // so P03 lies ahead of it once more.
  ASSERT_EQ(writer.rewrite(Rec("P03", "SMITH", "U03").b), st("02"));
  ASSERT_EQ(reader.read_next(r.b), st("00"));
  EXPECT_EQ(r.prime(), "P03");
  // No alternate value sorts after SMITH in this file, so the second visit to P03 was the last
  // record and reading ends.
  ASSERT_EQ(reader.read_next(r.b), st("10"));
}

}  // namespace
}  // namespace kalvoio::engine_test
