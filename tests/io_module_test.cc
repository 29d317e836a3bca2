// The module template and its variants, through modules defined here for
// the tests only (so every variant is exercised on a file of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "io/entry.h"
#include "io_test_util.h"
#include "tests/storage_under_test.h"

namespace kalvoio::io {
namespace {

using testing::Block;
using testing::LockHolder;
using testing::Record;
using testing::ScratchDir;

// All test files: 40-byte records, prime key 1-8, alternate key 1 at 9-14
// and alternate key 2 at 15-20, both with duplicates.
constexpr uint32_t kLen = 40;
constexpr FileSpec kTestFile{
    .logical_name = "TEST-FILE",
    .record_length = kLen,
    .key_count = 3,
    .keys = {{0, 8, false}, {8, 6, true}, {14, 6, true}}};
const char* const kKeys = "0:8:0,8:6:1,14:6:1";

// V1 as 10, V2, V3, V4 on "31", V5.
constexpr ModuleRow kVarRow{
    .entry = "VARIO",
    .physical_name = "VAR.DAT",
    .state_positions = {542},
    .codes = {10, 11, 15, 20, 21, 22, 30, 31, 32, 33, 40, 50, 60, 90},
    .open_for_20 = OpenFor20::kAs10,
    .retry_reads = {31},
    .rewrite = RewriteForm::kLocked};
constexpr EntryDef kVar{
    .entry = "VARIO", .file = kTestFile, .caller_record_length = kLen};
KALVOIO_MODULE_OF_ROW(g_var, kVar, kVarRow);

// V6.
constexpr ModuleRow kV6Row{.entry = "V6IO",
                           .physical_name = "V6.DAT",
                           .state_positions = {544},
                           .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
                           .rewrite = RewriteForm::kUnlockedRead};
constexpr EntryDef kV6{
    .entry = "V6IO", .file = kTestFile, .caller_record_length = kLen};
KALVOIO_MODULE_OF_ROW(g_v6, kV6, kV6Row);

// V7 after "30", "40" and "50", with a 24-character path area.
constexpr ModuleRow kV7Row{.entry = "V7IO",
                           .physical_name = "V7.DAT",
                           .state_positions = {554},
                           .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
                           .close = CloseForm::kUnconditional,
                           .close_after = {30, 40, 50},
                           .path_area_length = 24};
constexpr EntryDef kV7{
    .entry = "V7IO", .file = kTestFile, .caller_record_length = kLen};
KALVOIO_MODULE_OF_ROW(g_v7, kV7, kV7Row);

// V8 with the locked rewrite.
constexpr ModuleRow kV8Row{.entry = "V8IO",
                           .physical_name = "EIGHT.DAT",
                           .state_positions = {555},
                           .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
                           .rewrite = RewriteForm::kLocked,
                           .lock_mode = engine::LockMode::kNone};
constexpr EntryDef kV8{
    .entry = "V8IO", .file = kTestFile, .caller_record_length = kLen};
KALVOIO_MODULE_OF_ROW(g_v8, kV8, kV8Row);

// Departures by hooks and the remaining row switches: its own "10" (input
// and output), a second open position set by "17" under a second name, a
// second record view, a "40" that edits IO-RECORD before the template's
// write, the close that counts only "I", "O" and "D" as open, no
// IO-FILE-PATH, and a caller record 4 characters longer than the file's.
constexpr uint32_t kOwnCallerLen = kLen + 4;
constexpr ModuleRow kOwnRow{
    .entry = "OWNIO",
    .physical_name = "OWN.DAT",
    .second_physical_name = "OWNARC.DAT",
    .second_view = true,
    .state_positions = {556, 559},
    .codes = {10, 11, 13, 15, 17, 20, 30, 31, 40, 50, 60, 90},
    .open_for_20 = OpenFor20::kAs10,
    .close = CloseForm::kOnIODOnly,
    .shows_file_path = false};
constexpr EntryDef kOwn{
    .entry = "OWNIO",
    .file = kTestFile,
    .view = {.logical_name = "TEST-VIEW",
             .organisation = engine::Organisation::kRecordSequential,
             .record_length = 30},
    .caller_record_length = kOwnCallerLen,
    .overrides = {{10,
                   [](Module& m) {
                     m.open(engine::OpenMode::kInputOutput, kOpenInputOutput);
                   }},
                  {17,
                   [](Module& m) {
                     m.compose_path(m.control().data_dir(),
                                    m.row().second_physical_name);
                     m.open(engine::OpenMode::kInput, kOpenInput, kMain, 1);
                   }},
                  {40, [](Module& m) {
                     m.caller_record()[39] = '*';
                     m.run_template(40);
                   }}}};
KALVOIO_MODULE_OF_ROW(g_own, kOwn, kOwnRow);

// No "900", no end-of-call mapping, no open state: all its own.
constexpr ModuleRow kRawRow{.entry = "RAWIO",
                            .physical_name = "RAW.DAT",
                            .codes = {30},
                            .rewrite = RewriteForm::kNone,
                            .close = CloseForm::kNone,
                            .refuses_unless_000 = false,
                            .maps_at_end = false};
constexpr EntryDef kRaw{
    .entry = "RAWIO",
    .file = kTestFile,
    .caller_record_length = kLen,
    .overrides = {{30, [](Module& m) {
                     if (m.engine_open(engine::OpenMode::kInput) !=
                         engine::kOk) {
                       map_status(m.control());
                       return;
                     }
                     m.set_status(m.file().close());
                     m.set_status(m.file().close());  // "42"
                   }}}};
KALVOIO_MODULE_OF_ROW(g_raw, kRaw, kRawRow);

// Another open of the file, in this process (record locks and sharing
// belong to each open): opens it for input and output with manual locking
// and reads the record `k` with a lock.
engine::Status other_open_locks(const std::string& path, const std::string& k) {
  engine::FileDef d;
  d.record_length = kTestFile.record_length;
  d.key_count = kTestFile.key_count;
  for (int i = 0; i < 3; ++i) d.keys[i] = kTestFile.keys[i];
  d.lock_mode = engine::LockMode::kManual;
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  engine::File f;
  engine::Status s = f.open(d, engine::OpenMode::kInputOutput);
  if (!s.ok()) return s;
  std::string rec(kLen, ' ');
  rec.replace(0, k.size(), k);
  s = f.read(0, rec.data(), true);
  f.close();
  return s;
}

std::string key(int n) {
  char b[9];
  std::snprintf(b, sizeof b, "K%07d", n);
  return b;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cancel_all_modules();
    b.set_dir(dir.path());
    for (int p : {542, 544, 554, 555, 556, 559}) b.set_state(p, kClosed);
  }
  void TearDown() override { cancel_all_modules(); }

  // One call of `m` with function code `fn`, acknowledging any earlier
  // return code first, as a caller does.
  std::string call(Module& m, const char* fn, Record& r) {
    b.reset(fn);
    b.snapshot();
    EXPECT_EQ(m.call(b.c(), r.r()), 0);
    EXPECT_TRUE(r.guard_intact());
    const ModuleRow& row = m.row();
    EXPECT_TRUE(b.untouched_except(
        {row.state_positions[0], row.state_positions[1]}, row.shows_file_path))
        << row.entry << " " << fn;
    return b.rc();
  }
  // Creates the module's file with the given records (key, alt key 1, alt
  // key 2), then closes it.
  void load(Module& m, std::initializer_list<std::string> recs) {
    Record r(m.def().caller_record_length);
    ASSERT_EQ(call(m, "15", r), "000");
    for (const std::string& s : recs) {
      r.fill(s, 'b');
      ASSERT_EQ(call(m, "40", r), "000") << s << " " << b.status();
    }
    b.reset("90");
    m.call(b.c(), r.r());
    ASSERT_EQ(b.state(m.row().state_positions[0]), kClosed);
  }
  std::string path_of(const char* name) { return dir.path() + name; }
  std::string holder_path() const { return IO_LOCK_HOLDER; }

  ScratchDir dir;
  Block b;
};

Module& var() { return g_var.value; }

// ------------------------------------------------------------- template

TEST_F(ModuleTest, RefusedCallWritesOnlyStatusPathAndReturnCode) {
  Record r(kLen);
  b.set(47, "008");
  b.set(71, "10");
  b.set(53, "xx");
  b.snapshot();
  EXPECT_EQ(var().call(b.c(), r.r()), 0);
  EXPECT_EQ(b.rc(), "900");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.file_path(),
            (path_of("VAR.DAT") + std::string(24, ' ')).substr(0, 24));
  EXPECT_EQ(b.state(542), kClosed);
  EXPECT_FALSE(var().file().is_open());
  EXPECT_TRUE(b.untouched_except({}));
}

TEST_F(ModuleTest, CodesNotAcceptedGive001AndDoNothing) {
  Record r(kLen);
  for (const char* fn :
       {"12", "13", "14", "17", "85", "99", "00", "1 ", "AB"}) {
    EXPECT_EQ(call(var(), fn, r), "001") << fn;
    EXPECT_TRUE(b.untouched_except({})) << fn;
  }
  EXPECT_FALSE(var().file().is_open());
}

TEST_F(ModuleTest, CutShortPathIsNeverOpened) {
  // A 20-character directory leaves 4 of 6 characters for "V7.DAT" in a
  // 24-character area.
  std::string d = dir.path();
  d.resize(20, 'x');
  std::filesystem::create_directories(d.substr(0, d.rfind('/') + 1));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(d.substr(0, d.rfind('/') + 1)).string());
  b.set_dir(d);
  Record r(kLen);
  for (const char* fn : {"15", "11", "30"}) {
    call(g_v7.value, fn, r);
    if (std::string(fn) == "30") {
      // V7 after "30": the open's failure first, then the close.
      EXPECT_EQ(b.rc(), "018");
      EXPECT_EQ(b.detail(), "00074");
    } else {
      EXPECT_EQ(b.rc(), "018") << fn;
      EXPECT_EQ(b.detail(), "9/074") << fn;
    }
    EXPECT_EQ(b.file_path(), d + "V7.D") << fn;
    EXPECT_EQ(b.state(554), kClosed);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("V7.D"), std::string::npos);
}

TEST_F(ModuleTest, ImplicitOpenWithUnmappedStatusStillRunsTheOperation) {
  load(var(), {key(1) + "AAAAAAaaaaaa"});
  Record r(kLen);
  ASSERT_EQ(call(var(), "10", r), "000");
  // The caller puts the state back to "C" while the engine has it open.
  b.set_state(542, kClosed);
  EXPECT_EQ(call(var(), "11", r), "018");
  EXPECT_EQ(b.status(), "41");
  EXPECT_EQ(b.state(542), kClosed);
  // "30": the implicit open ends with "41", unmapped, so the read goes on.
  r.fill(key(1), ' ');
  EXPECT_EQ(call(var(), "30", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str().substr(0, 8), key(1));
  EXPECT_EQ(b.state(542), kClosed);
}

// ---------------------------------------------------------- V1, V2, V3

TEST_F(ModuleTest, PositioningOnAlternateKeysAndImplicitOpenAs10) {
  load(var(), {key(1) + "BBBBBB" + "zzzzzz", key(2) + "AAAAAA" + "yyyyyy",
               key(3) + "BBBBBB" + "xxxxxx", key(4) + "CCCCCC" + "wwwwww"});
  Record r(kLen);
  r.put(9, "BBBBBB");
  ASSERT_EQ(call(var(), "21", r), "000");
  EXPECT_EQ(b.state(542), kOpenInput);  // V1 and V2: the steps of "10"
  // Key 1 order, duplicates in the order written; "02" while the next
  // record shares the alternate key.
  const char* want[][2] = {
      {"K0000001", "02"}, {"K0000003", "00"}, {"K0000004", "00"}};
  for (auto& w : want) {
    EXPECT_EQ(call(var(), "31", r), "000");
    EXPECT_EQ(r.str().substr(0, 8), w[0]);
    EXPECT_EQ(b.status(), w[1]);
  }
  EXPECT_EQ(call(var(), "31", r), "008");
  EXPECT_EQ(b.status(), "10");

  r.put(15, "xxxxxx");
  ASSERT_EQ(call(var(), "22", r), "000");
  EXPECT_EQ(call(var(), "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(3));
  r.put(15, "zzzzz~");
  EXPECT_EQ(call(var(), "22", r), "004");
  EXPECT_EQ(b.status(), "23");

  ASSERT_EQ(call(var(), "90", r), "000");
  r.fill(key(2), ' ');
  ASSERT_EQ(call(var(), "20", r), "000");
  EXPECT_EQ(b.state(542), kOpenInput);  // "20" as "10" here
  EXPECT_EQ(call(var(), "10", r), "014");
}

TEST_F(ModuleTest, ReadPreviousBothCodes) {
  load(var(), {key(1), key(2), key(3)});
  Record r(kLen);
  r.fill(key(3), ' ');
  ASSERT_EQ(call(var(), "30", r), "000");
  EXPECT_EQ(call(var(), "32", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(2));
  EXPECT_EQ(call(var(), "33", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(1));
  std::string before = r.str();
  EXPECT_EQ(call(var(), "32", r), "008");
  EXPECT_EQ(b.status()[0], '1');
  EXPECT_EQ(r.str(), before);
}

// ------------------------------------------------------------------ V4

TEST_F(ModuleTest, RetryFlagFromTheListedReadUntilTheNextOpen) {
  load(var(), {key(1), key(2)});
  Record r(kLen);
  ASSERT_EQ(call(var(), "10", r), "000");
  r.fill(key(1), ' ');
  ASSERT_EQ(call(var(), "30", r), "000");
  EXPECT_FALSE(var().file().retry_on_lock());  // "30" is not listed
  ASSERT_EQ(call(var(), "31", r), "000");
  EXPECT_TRUE(var().file().retry_on_lock());
  ASSERT_EQ(call(var(), "30", r), "000");
  EXPECT_TRUE(var().file().retry_on_lock());  // stays for this open
  // "40" on "I" closes and reopens: the flag is off again.
  r.fill(key(3), 'c');
  ASSERT_EQ(call(var(), "40", r), "000");
  EXPECT_EQ(b.state(542), kOpenInputOutput);
  EXPECT_FALSE(var().file().retry_on_lock());
}

TEST_F(ModuleTest, LockedRecordWithAndWithoutTheRetryFlag) {
  load(var(), {key(1), key(2), key(3)});
  LockHolder h(holder_path(), {path_of("VAR.DAT"), "40", kKeys, key(3)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r(kLen);
  r.fill(key(3), ' ');
  std::string before = r.str();
  EXPECT_EQ(call(var(), "30", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
  EXPECT_EQ(r.str(), before);
  EXPECT_EQ(b.state(542), kOpenInput);
  // With the flag on (after "31"), the read waits until the other process
  // lets the record go.
  b.set(47, "000");
  r.fill(key(1), ' ');
  ASSERT_EQ(call(var(), "30", r), "000");
  ASSERT_EQ(call(var(), "31", r), "000");
  ASSERT_TRUE(var().file().retry_on_lock());
  std::thread release([&h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.release();
  });
  r.fill(key(3), ' ');
  EXPECT_EQ(call(var(), "30", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(3));
  release.join();
}

// ------------------------------------------------------------------ V5

TEST_F(ModuleTest, LockedRewrite) {
  load(var(), {key(1), key(2)});
  Record r(kLen);
  ASSERT_EQ(call(var(), "10", r), "000");
  // A missing record: "004" with the read's status, nothing rewritten.
  r.fill(key(5), 'n');
  EXPECT_EQ(call(var(), "50", r), "004");
  EXPECT_EQ(b.status(), "23");
  EXPECT_EQ(b.state(542), kOpenInputOutput);  // "I" was closed and reopened
  // An existing record: replaced, IO-RECORD as sent, the rewrite's status.
  r.fill(key(2), 'n');
  std::string sent = r.str();
  EXPECT_EQ(call(var(), "50", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str(), sent);
  Record back(kLen);
  back.fill(key(2), ' ');
  ASSERT_EQ(call(var(), "30", back), "000");
  EXPECT_EQ(back.str(), sent);
  // No lock outlives the call: another open can lock the record now.
  EXPECT_EQ(other_open_locks(path_of("VAR.DAT"), key(2)), engine::kOk);
}

TEST_F(ModuleTest, LockedRewriteIsNotIssuedWithoutTheLock) {
  load(var(), {key(1), key(2)});
  setenv("KALVOIO_LOCK_WAIT_MS", "100", 1);
  engine::reload_settings_for_tests();
  {
    LockHolder h(holder_path(), {path_of("VAR.DAT"), "40", kKeys, key(2)});
    ASSERT_EQ(h.first_line(), "locked");
    Record r(kLen);
    r.fill(key(2), 'n');
    // The locked read gives up after the wait: no rewrite, and the read's
    // status is reported by the end-of-call mapping.
    EXPECT_EQ(call(var(), "50", r), "019");
    EXPECT_EQ(b.detail(), "9/068");
  }
  unsetenv("KALVOIO_LOCK_WAIT_MS");
  engine::reload_settings_for_tests();
  Record back(kLen);
  back.fill(key(2), ' ');
  b.set(47, "000");
  ASSERT_EQ(call(var(), "30", back), "000");
  EXPECT_EQ(back.str().substr(8), std::string(32, 'b'));
}

// ------------------------------------------------------------------ V6

TEST_F(ModuleTest, UnlockedReadRewrite) {
  Module& m = g_v6.value;
  b.set_state(544, kClosed);
  load(m, {key(1), key(2)});
  LockHolder h(holder_path(), {path_of("V6.DAT"), "40", kKeys, key(2)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r(kLen);
  r.fill(key(9), 'n');
  EXPECT_EQ(call(m, "50", r), "004");
  EXPECT_EQ(b.status(), "23");
  r.fill(key(1), 'n');
  std::string sent = r.str();
  EXPECT_EQ(call(m, "50", r), "000");
  EXPECT_EQ(r.str(), sent);
  // The plain read of a record another process holds locked does not
  // wait; the rewrite that follows is refused by the same lock.
  r.fill(key(2), 'q');
  EXPECT_EQ(call(m, "50", r), "019");
  EXPECT_EQ(b.detail(), "9/068");
  h.release();
  Record back(kLen);
  back.fill(key(1), ' ');
  ASSERT_EQ(call(m, "30", back), "000");
  EXPECT_EQ(back.str(), sent);
  back.fill(key(2), ' ');
  ASSERT_EQ(call(m, "30", back), "000");
  EXPECT_EQ(back.str().substr(8), std::string(32, 'b'));
}

// ------------------------------------------------------------------ V7

TEST_F(ModuleTest, UnconditionalClose) {
  Module& m = g_v7.value;
  load(m, {key(1), key(2), key(3)});
  Record r(kLen);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(m, "90", r), "000");
    EXPECT_EQ(b.status(), "00");
    EXPECT_EQ(b.state(554), kClosed);
  }
  // "30" closes after itself, so "31" starts again from the first record.
  r.fill(key(2), ' ');
  ASSERT_EQ(call(m, "30", r), "000");
  EXPECT_EQ(b.state(554), kClosed);
  EXPECT_FALSE(m.file().is_open());
  ASSERT_EQ(call(m, "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(1));
  EXPECT_EQ(b.state(554), kOpenInput);
  // A missing key: "004", the file closed, IO-FILE-STATUS "00".
  r.fill(key(7), ' ');
  std::string before = r.str();
  EXPECT_EQ(call(m, "30", r), "004");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str(), before);
  EXPECT_EQ(b.state(554), kClosed);
  // "40" of a duplicate: "004", closed as well.
  r.fill(key(1), 'd');
  EXPECT_EQ(call(m, "40", r), "004");
  EXPECT_EQ(b.status(), "00");
  EXPECT_FALSE(m.file().is_open());
}

TEST_F(ModuleTest, UnconditionalCloseMapsTheOperationsStatusFirstOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Module& m = g_v7.value;
  load(m, {key(1)});
  LockHolder h(holder_path(), {path_of("V7.DAT"), "40", kKeys, key(1)});
  ASSERT_EQ(h.first_line(), "locked");
  Record r(kLen);
  r.fill(key(1), ' ');
  EXPECT_EQ(call(m, "30", r), "019");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.ext(), "068");
  EXPECT_EQ(b.state(554), kClosed);
  // The open that fails: its return code, then the close.
  h.release();
  std::filesystem::remove(path_of("V7.DAT"));
  b.set(47, "000");
  EXPECT_EQ(call(m, "30", r), "002");
  EXPECT_EQ(b.status(), "00");
}

// ------------------------------------------------------------------ V8

TEST_F(ModuleTest, LockModeNoneTakesTheFileForWriting) {
  Module& m = g_v8.value;
  load(m, {key(1)});
  Record r(kLen);
  ASSERT_EQ(call(m, "11", r), "000");
  EXPECT_EQ(other_open_locks(path_of("EIGHT.DAT"), key(1)),
            engine::kFileShared);
  ASSERT_EQ(call(m, "90", r), "000");
  // The locked rewrite in lock mode none.
  r.fill(key(1), 'r');
  EXPECT_EQ(call(m, "50", r), "000");
  ASSERT_EQ(call(m, "90", r), "000");
  // Manual lock mode (the var module) lets the other process in.
  load(var(), {key(1)});
  ASSERT_EQ(call(var(), "11", r), "000");
  EXPECT_EQ(other_open_locks(path_of("VAR.DAT"), key(1)), engine::kOk);
}

// --------------------------------------------------- hooks and switches

TEST_F(ModuleTest, EntriesOwnOperationsAndSwitchesOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Module& m = g_own.value;
  b.set(73, std::string(24, '='));
  load(m, {key(1), key(2)});
  EXPECT_EQ(b.file_path(), std::string(24, '='));  // never written
  Record r(kOwnCallerLen);
  // The implicit open of "30" runs the entry's own "10": state "D".
  r.fill(key(1), ' ');
  ASSERT_EQ(call(m, "30", r), "000");
  EXPECT_EQ(b.state(556), kOpenInputOutput);
  EXPECT_EQ(r.str().substr(40), "    ");  // the longer caller record
  // Its "40" edits IO-RECORD and then writes only the file's 40.
  r.fill(key(3), 'w');
  ASSERT_EQ(call(m, "40", r), "000");
  EXPECT_EQ(r.str()[39], '*');
  // The close that counts only "I", "O" and "D".
  b.set_state(556, 'O');
  EXPECT_EQ(call(m, "90", r), "000");
  EXPECT_EQ(b.state(556), kClosed);
  EXPECT_FALSE(m.file().is_open());
  b.set_state(556, 'S');
  EXPECT_EQ(call(m, "90", r), "015");
  b.set_state(556, kClosed);
  // A second open position, under a second name.
  std::filesystem::copy_file(path_of("OWN.DAT"), path_of("OWNARC.DAT"));
  ASSERT_EQ(call(m, "17", r), "000");
  EXPECT_EQ(b.state(559), kOpenInput);
  EXPECT_EQ(b.state(556), kClosed);
  EXPECT_EQ(call(m, "17", r), "014");
  EXPECT_TRUE(b.untouched_except({}, false));
  m.cancel();
  b.set_state(559, kClosed);
  // The second record view: "13" then "31" until the end, each view record
  // padded with spaces to the caller's length.
  ASSERT_EQ(call(m, "13", r), "000");
  EXPECT_EQ(b.state(556), kViewOpen);
  int n = 0;
  while (call(m, "31", r) == "000") {
    EXPECT_EQ(r.str().substr(30), std::string(14, ' '));
    ++n;
  }
  EXPECT_EQ(b.rc(), "008");
  EXPECT_EQ(b.status(), "10");
  EXPECT_EQ(n, 3);
}

TEST_F(ModuleTest, NoRefusalNoMappingAtTheEndOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Module& m = g_raw.value;
  Record r(kLen);
  b.set(47, "008");
  b.set(71, "30");
  b.snapshot();
  m.call(b.c(), r.r());
  // The open failed with "35"; its own steps mapped it (016), no "900".
  EXPECT_EQ(b.rc(), "016");
  EXPECT_EQ(b.status(), "35");
  EXPECT_TRUE(b.untouched_except({}));
  // "42" would be "016" through the end-of-call mapping; this module
  // leaves the second close's status alone.
  load(var(), {});
  std::filesystem::rename(path_of("VAR.DAT"), path_of("RAW.DAT"));
  b.reset("30");
  m.call(b.c(), r.r());
  EXPECT_EQ(b.rc(), "000");
  EXPECT_EQ(b.status(), "42");
}

TEST_F(ModuleTest, TwoEntriesAlternatelyKeepTheirOwnFiles) {
  Module& v6 = g_v6.value;
  load(var(), {key(1), key(2)});
  load(v6, {key(5), key(6)});
  Record r(kLen);
  ASSERT_EQ(call(var(), "10", r), "000");
  ASSERT_EQ(call(v6, "11", r), "000");
  const char* want[][2] = {{"VAR", "K0000001"},
                           {"V6", "K0000005"},
                           {"VAR", "K0000002"},
                           {"V6", "K0000006"}};
  for (auto& w : want) {
    Module& m = std::string(w[0]) == "VAR" ? var() : v6;
    ASSERT_EQ(call(m, "31", r), "000");
    EXPECT_EQ(r.str().substr(0, 8), w[1]);
  }
  EXPECT_EQ(b.state(542), kOpenInput);
  EXPECT_EQ(b.state(544), kOpenInputOutput);
  ASSERT_EQ(call(var(), "90", r), "000");
  EXPECT_TRUE(v6.file().is_open());
  EXPECT_EQ(b.state(544), kOpenInputOutput);
}

// -------------------------------------------------- cancel and first call

TEST_F(ModuleTest, CancelClosesAndTheNextCallStartsAfresh) {
  load(var(), {key(1), key(2)});
  Record r(kLen);
  ASSERT_EQ(call(var(), "31", r), "000");
  EXPECT_TRUE(var().file().retry_on_lock());
  b.snapshot();
  var().cancel();
  EXPECT_FALSE(var().file().is_open());
  EXPECT_TRUE(b.untouched_except({}));  // the state still reads "I"
  EXPECT_EQ(b.state(542), kOpenInput);
  // The operation's own status decides: the file is not open.
  EXPECT_EQ(call(var(), "31", r), "016");
  EXPECT_EQ(b.status()[0], '4');
  // The initial state: record area of spaces.
  EXPECT_EQ(std::string(var().record_area(), kLen), std::string(kLen, ' '));
  b.set_state(542, kClosed);
  EXPECT_EQ(call(var(), "31", r), "000");
  EXPECT_EQ(r.str().substr(0, 8), key(1));
  // By name.
  EXPECT_EQ(find_module("VARIO"), &var());
  EXPECT_EQ(find_module("NOSUCHIO"), nullptr);
  cancel_all_modules();
  EXPECT_FALSE(var().file().is_open());
}

}  // namespace
}  // namespace kalvoio::io
