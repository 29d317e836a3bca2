// The round trips to a server of each call of the claim entry, by the
// engine's own counter (engine::storage_round_trips()): a write "40", a
// read by key "30", a read next "31" on an open that other programs may
// share, a locked rewrite "50" and a delete "60" are one each, found or not.
// Through the decorating storage too, which passes on what the storage it
// decorates can do. Then every entry's calls that reach the server, each
// against its row of a table of the most round trips it may take.
//
// The entries are linked in with the engine (not through the library), so
// that the counter is the one their calls move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/file.h"
#include "entry_dir_fixture.h"
#include "io/control.h"
#include "io_test_util.h"
#include "kalvoio.h"

namespace {

using kalvoio::engine::storage_round_trips;

constexpr size_t kRecLen = 384;  // the claim record: its key at 0, 14 long
constexpr size_t kAltAt = 342;   // its 8-byte group, shared by many claims

struct Claims {
  char ctl[700];
  char rec[kRecLen];
  explicit Claims(const std::string& dir) {
    std::memset(ctl, ' ', sizeof ctl);
    std::memset(ctl + 536, 'C', 80);
    std::memcpy(ctl + 320, dir.data(), dir.size());
    std::memset(rec, 'x', sizeof rec);
  }
  // The call's file status.
  std::string call(const char* fn) {
    namespace io = kalvoio::io;
    std::memcpy(ctl + io::kReturnCodeOffset, "000", io::kReturnCodeLength);
    std::memcpy(ctl + io::kFunctionOffset, fn, io::kFunctionLength);
    CLAIMIO(ctl, rec);
    return std::string(ctl + io::kFileStatusOffset, io::kFileStatusLength);
  }
  void claim(int n, char body) {
    std::memset(rec, body, sizeof rec);
    char key[16], group[16];
    std::snprintf(key, sizeof key, "C%013d", n);
    std::snprintf(group, sizeof group, "%08d", n / 4);
    std::memcpy(rec, key, 14);
    std::memcpy(rec + kAltAt, group, 8);
  }
};

// Each kind of call, `n` times over, and the round trips each took.
struct Trips {
  std::string kind;
  uint64_t trips;
};

std::vector<Trips> count_calls(const std::string& dir) {
  constexpr int n = 6;
  Claims c(dir);
  std::vector<Trips> out;
  // `want`: the file status, or "0" for any of class 0.
  auto each = [&](const char* kind, const char* fn, const std::string& want,
                  auto&& before) {
    uint64_t most = 0;
    for (int i = 0; i < n; ++i) {
      before(i);
      const uint64_t r0 = storage_round_trips();
      const std::string st = c.call(fn);
      EXPECT_EQ(st.substr(0, want.size()), want) << kind << " " << i;
      const uint64_t t = storage_round_trips() - r0;
      most = t > most ? t : most;
    }
    out.push_back({kind, most});
  };
  EXPECT_EQ(c.call("15"), "00");
  EXPECT_EQ(c.call("11"), "00");
  each("write", "40", "0", [&](int i) { c.claim(i, 'w'); });
  each("read by key", "30", "00", [&](int i) { c.claim(i, '.'); });
  EXPECT_EQ(c.call("90"), "00");
  EXPECT_EQ(c.call("11"), "00");
  each("read next", "31", "0", [&](int) {});
  each("locked rewrite", "50", "02", [&](int i) { c.claim(i, 'r'); });
  each("locked rewrite of a missing claim", "50", "23",
       [&](int i) { c.claim(100 + i, 'r'); });
  each("delete", "60", "00", [&](int i) { c.claim(i, '.'); });
  each("delete of a missing claim", "60", "23",
       [&](int i) { c.claim(i, '.'); });
  EXPECT_EQ(c.call("90"), "00");
  return out;
}

void expect_one_each(const std::vector<Trips>& counts) {
  for (const Trips& t : counts) EXPECT_EQ(t.trips, 1u) << t.kind;
}

TEST(RoundTripsOnAServer, EachCallOfTheClaimEntryIsOne) {
  kalvoio::testing::ScratchDir dir;
  expect_one_each(count_calls(dir.path()));
}

TEST(RoundTripsOnAServer, TheDecoratorPassesTheChangesAtOnceOn) {
  const char* setting = std::getenv("KALVOIO_STORAGE");
  ASSERT_NE(setting, nullptr);
  ASSERT_EQ(
      kalvoio::engine::use_storage((std::string("wrap:") + setting).c_str()),
      kalvoio::engine::kOk);
  kalvoio::testing::ScratchDir dir;
  expect_one_each(count_calls(dir.path()));
  ASSERT_EQ(kalvoio::engine::use_storage(setting), kalvoio::engine::kOk);
}

// Reads previous on an open that others may share, through the claims'
// group (four claims to a value): after a start, after reads next, across
// the values and past the first; each call's status and claim. The same
// with the storage asked step by step and with the seek below the key.
std::vector<std::string> reads_previous(const std::string& dir) {
  Claims c(dir);
  std::vector<std::string> seen;
  auto call = [&](const char* fn) {
    const std::string st = c.call(fn);
    seen.push_back(std::string(fn) + " " + st + " " +
                   (st[0] == '0' ? std::string(c.rec, 14) : ""));
  };
  EXPECT_EQ(c.call("15"), "00");
  for (int i = 0; i < 12; ++i) {
    c.claim(i, 'w');
    EXPECT_EQ(c.call("40")[0], '0');
  }
  EXPECT_EQ(c.call("90"), "00");
  EXPECT_EQ(c.call("11"), "00");
  c.claim(5, '.');  // its group: claims 4 to 7
  for (const char* fn : {"21", "32", "32", "33", "31", "31", "31", "32", "20",
                         "32", "32", "31", "32"})
    call(fn);
  c.claim(11, '.');
  for (const char* fn : {"20", "31", "31", "32", "32"}) call(fn);
  EXPECT_EQ(c.call("90"), "00");
  return seen;
}

TEST(RoundTripsOnAServer, AReadPreviousFindsWhatTheStepsFind) {
  kalvoio::engine::use_changes_at_once(false);
  kalvoio::testing::ScratchDir steps_dir;
  const std::vector<std::string> steps = reads_previous(steps_dir.path());
  kalvoio::engine::use_changes_at_once(true);
  kalvoio::testing::ScratchDir dir;
  const std::vector<std::string> below = reads_previous(dir.path());
  EXPECT_EQ(below, steps);
  std::string all;
  for (const std::string& s : steps) all += s + "\n";
  // The start on group 1 and the read previous at it: its first claim.
  EXPECT_NE(all.find("32 00 C0000000000004"), std::string::npos) << all;
  EXPECT_NE(all.find("32 02 C0000000000003"), std::string::npos) << all;
}

// Every entry's calls that reach the server, and the most round trips each
// may take (kEntryTrips); a call that takes more fails the test. Each row
// is what the calls take today. Above one: PROVIO's "50" (its read decides
// above the engine whether the rewrite is sent: two engine calls); the
// appointment entries and PATIO, which open and close their file inside
// the calls marked (an open takes its sharing and reads the catalog, a
// close lets the sharing go); CUSTIO, which also takes and gives back the
// counter's request lock around every call.
struct Case {
  const char* entry;
  const char* fn;
  uint64_t trips;
};

// clang-format off
constexpr Case kEntryTrips[] = {
    {"ACCTIO", "20", 1}, {"ACCTIO", "30", 1}, {"ACCTIO", "31", 1},
    {"ACCTIO", "40", 1}, {"ACCTIO", "50", 1}, {"ACCTIO", "60", 1},
    {"ANOTIO", "20", 1}, {"ANOTIO", "30", 1}, {"ANOTIO", "31", 1},
    {"ANOTIO", "32", 1}, {"ANOTIO", "40", 1}, {"ANOTIO", "50", 1},
    {"ANOTIO", "60", 1},
    {"APPTPIO", "20", 3}, {"APPTPIO", "21", 1}, {"APPTPIO", "30", 2},
    {"APPTPIO", "31", 1}, {"APPTPIO", "40", 2}, {"APPTPIO", "50", 4},
    {"APPTPIO", "60", 3},
    {"APPTSIO", "20", 3}, {"APPTSIO", "30", 2}, {"APPTSIO", "31", 1},
    {"APPTSIO", "40", 2}, {"APPTSIO", "50", 4}, {"APPTSIO", "60", 3},
    {"APPATIO", "20", 3}, {"APPATIO", "21", 1}, {"APPATIO", "22", 1},
    {"APPATIO", "30", 2}, {"APPATIO", "31", 1}, {"APPATIO", "40", 2},
    {"APPATIO", "50", 4}, {"APPATIO", "60", 3},
    {"APSUMIO", "20", 3}, {"APSUMIO", "21", 1}, {"APSUMIO", "30", 2},
    {"APSUMIO", "31", 1}, {"APSUMIO", "40", 2}, {"APSUMIO", "50", 4},
    {"APSUMIO", "60", 3},
    {"ATYPIO", "20", 1}, {"ATYPIO", "30", 1}, {"ATYPIO", "31", 1},
    {"ATYPIO", "40", 1}, {"ATYPIO", "50", 1}, {"ATYPIO", "60", 1},
    {"CLAIMIO", "20", 1}, {"CLAIMIO", "21", 1}, {"CLAIMIO", "30", 1},
    {"CLAIMIO", "31", 1}, {"CLAIMIO", "32", 1}, {"CLAIMIO", "33", 1},
    {"CLAIMIO", "40", 1}, {"CLAIMIO", "50", 1}, {"CLAIMIO", "60", 1},
    {"CLMHIO", "20", 0}, {"CLMHIO", "30", 1}, {"CLMHIO", "31", 1},
    {"CLMHIO", "40", 1}, {"CLMHIO", "50", 1}, {"CLMHIO", "60", 1},
    {"CLMSIO", "20", 1}, {"CLMSIO", "21", 1}, {"CLMSIO", "30", 1},
    {"CLMSIO", "31", 1}, {"CLMSIO", "40", 1}, {"CLMSIO", "50", 1},
    {"CLMSIO", "60", 1},
    {"CODEIO", "20", 1}, {"CODEIO", "30", 1}, {"CODEIO", "31", 1},
    {"CODEIO", "40", 1}, {"CODEIO", "50", 1}, {"CODEIO", "60", 1},
    {"CREDIO", "20", 1}, {"CREDIO", "21", 1}, {"CREDIO", "22", 1},
    {"CREDIO", "30", 1}, {"CREDIO", "31", 1}, {"CREDIO", "32", 1},
    {"CREDIO", "40", 1}, {"CREDIO", "50", 1}, {"CREDIO", "60", 1},
    {"CRSPIO", "20", 1}, {"CRSPIO", "30", 1}, {"CRSPIO", "31", 1},
    {"CRSPIO", "40", 1}, {"CRSPIO", "50", 1}, {"CRSPIO", "60", 1},
    {"CUSTIO", "30", 8}, {"CUSTIO", "40", 13}, {"CUSTIO", "85", 15},
    {"CUSTIO", "86", 15},
    {"DAYSIO", "20", 1}, {"DAYSIO", "30", 1}, {"DAYSIO", "31", 1},
    {"DAYSIO", "40", 1}, {"DAYSIO", "50", 1}, {"DAYSIO", "60", 1},
    {"DEBITIO", "20", 1}, {"DEBITIO", "21", 1}, {"DEBITIO", "22", 1},
    {"DEBITIO", "30", 1}, {"DEBITIO", "31", 1}, {"DEBITIO", "32", 1},
    {"DEBITIO", "40", 1}, {"DEBITIO", "50", 1}, {"DEBITIO", "60", 1},
    {"DXIO", "20", 1}, {"DXIO", "21", 1}, {"DXIO", "30", 1}, {"DXIO", "31", 1},
    {"DXIO", "32", 1}, {"DXIO", "33", 1}, {"DXIO", "40", 1}, {"DXIO", "50", 1},
    {"DXIO", "60", 1},
    {"ERRIO", "20", 1}, {"ERRIO", "30", 1}, {"ERRIO", "31", 1},
    {"ERRIO", "40", 1}, {"ERRIO", "50", 1}, {"ERRIO", "60", 1},
    {"EMCHIO", "20", 0}, {"EMCHIO", "30", 1}, {"EMCHIO", "31", 1},
    {"EMCHIO", "40", 1}, {"EMCHIO", "50", 1}, {"EMCHIO", "60", 1},
    {"INSCIO", "20", 1}, {"INSCIO", "30", 1}, {"INSCIO", "31", 1},
    {"INSCIO", "40", 1}, {"INSCIO", "50", 1}, {"INSCIO", "60", 1},
    {"INSEXTIO", "20", 1}, {"INSEXTIO", "30", 1}, {"INSEXTIO", "31", 1},
    {"INSEXTIO", "40", 1}, {"INSEXTIO", "50", 1}, {"INSEXTIO", "60", 1},
    {"NAMEIO", "20", 1}, {"NAMEIO", "21", 1}, {"NAMEIO", "22", 1},
    {"NAMEIO", "30", 1}, {"NAMEIO", "31", 1}, {"NAMEIO", "40", 1},
    {"NAMEIO", "50", 1}, {"NAMEIO", "60", 1},
    {"PATIIO", "20", 1}, {"PATIIO", "30", 1}, {"PATIIO", "31", 1},
    {"PATIIO", "40", 1}, {"PATIIO", "50", 1}, {"PATIIO", "60", 1},
    {"PATIO", "20", 3}, {"PATIO", "21", 1}, {"PATIO", "30", 2},
    {"PATIO", "31", 1}, {"PATIO", "40", 4}, {"PATIO", "50", 1},
    {"PATIO", "60", 1},
    {"PLACEIO", "20", 1}, {"PLACEIO", "30", 1}, {"PLACEIO", "31", 1},
    {"PLACEIO", "40", 1}, {"PLACEIO", "50", 1}, {"PLACEIO", "60", 1},
    {"PROCIO", "20", 1}, {"PROCIO", "30", 1}, {"PROCIO", "31", 1},
    {"PROCIO", "32", 1}, {"PROCIO", "40", 1}, {"PROCIO", "50", 1},
    {"PROCIO", "60", 1},
    {"PROVIO", "20", 1}, {"PROVIO", "30", 1}, {"PROVIO", "31", 1},
    {"PROVIO", "40", 1}, {"PROVIO", "50", 2}, {"PROVIO", "60", 1},
    {"REFDRIO", "20", 1}, {"REFDRIO", "30", 1}, {"REFDRIO", "31", 1},
    {"REFDRIO", "32", 1}, {"REFDRIO", "40", 1}, {"REFDRIO", "50", 1},
    {"REFDRIO", "60", 1},
    {"STMTHIO", "20", 1}, {"STMTHIO", "21", 1}, {"STMTHIO", "30", 1},
    {"STMTHIO", "31", 1}, {"STMTHIO", "32", 1}, {"STMTHIO", "40", 1},
    {"STMTHIO", "50", 1}, {"STMTHIO", "60", 1},
};
// clang-format on

using kalvoio::testing::EntryInfo;
using kalvoio::testing::Record;

// The most round trips each function code of entry `e` took: the file made
// with six records and opened for input-output (not counted), then a read
// by key, on each key the entry starts on a start, two reads next and the
// reads previous, and a start and a read previous, then a write, a "50"
// and a "60". CUSTIO: its four calls.
class RoundTripsOfEachEntry : public kalvoio::testing::DataDirTest {
 protected:
  std::map<std::string, uint64_t> calls(const EntryInfo& e) {
    std::map<std::string, uint64_t> most;
    auto call = [&](const std::string& fn, Record& r) {
      b.reset(fn);
      e.fn(b.c(), r.r());
      return b.status();
    };
    auto counted = [&](const std::string& fn, Record& r) {
      const uint64_t r0 = storage_round_trips();
      const std::string st = call(fn, r);
      // A read next or previous may also reach the end ("10").
      EXPECT_TRUE(st[0] == '0' || (st == "10" && fn[0] == '3'))
          << e.name << " " << fn << ": " << b.detail();
      uint64_t& m = most[fn];
      m = std::max(m, storage_round_trips() - r0);
    };
    Record r(e.len);
    if (!e.template_entry) {
      r.fill(std::string(e.len, '0'), '0');
      for (const char* fn : {"40", "30", "85", "86"}) counted(fn, r);
      return most;
    }
    r = kalvoio::testing::numbered_record(e, 1, 0);
    EXPECT_EQ(call("15", r), "00") << e.name << " " << b.detail();
    for (int i = 1; i <= 6; ++i) {
      r = kalvoio::testing::numbered_record(e, i, 0);
      EXPECT_EQ(call("40", r)[0], '0') << e.name << " " << b.detail();
    }
    EXPECT_EQ(call("90", r), "00") << e.name;
    EXPECT_EQ(call("11", r), "00") << e.name;
    Record got = kalvoio::testing::numbered_record(e, 2, 0);
    counted("30", got);
    for (int code : {20, 21, 22}) {
      if (!e.accepts(code)) continue;
      r = got;  // as stored: its alternate keys as the entry made them
      counted(kalvoio::testing::two_digits(code), r);
      counted("31", r);
      counted("31", r);
      for (int prev : {32, 33})
        if (e.accepts(prev)) counted(kalvoio::testing::two_digits(prev), r);
      // A read previous straight after the start.
      if (e.accepts(32)) {
        r = got;
        counted(kalvoio::testing::two_digits(code), r);
        counted("32", r);
      }
    }
    r = kalvoio::testing::numbered_record(e, 7, 0);
    counted("40", r);
    r = kalvoio::testing::numbered_record(e, 2, 1);
    counted("50", r);
    r = kalvoio::testing::numbered_record(e, 3, 0);
    counted("60", r);
    call("90", r);
    return most;
  }

  // Every call in the table, none with more round trips than its row.
  void expect_the_table() {
    std::map<std::string, uint64_t> table;
    for (const Case& c : kEntryTrips)
      table[std::string(c.entry) + " " + c.fn] = c.trips;
    for (const EntryInfo& e : kalvoio::testing::kEntries) {
      for (const auto& [fn, trips] : calls(e)) {
        const std::string name = std::string(e.name) + " " + fn;
        const auto row = table.find(name);
        if (row == table.end()) {
          ADD_FAILURE() << name << ": no row";
          continue;
        }
        EXPECT_LE(trips, row->second) << name;
        table.erase(row);
      }
    }
    for (const auto& [name, trips] : table)
      ADD_FAILURE() << name << ": not called";
  }
};

TEST_F(RoundTripsOfEachEntry, NoCallTakesMoreThanItsRowOnAServer) {
  expect_the_table();
}

TEST_F(RoundTripsOfEachEntry, NorThroughTheDecoratorOnAServer) {
  const char* setting = std::getenv("KALVOIO_STORAGE");
  ASSERT_NE(setting, nullptr);
  ASSERT_EQ(
      kalvoio::engine::use_storage((std::string("wrap:") + setting).c_str()),
      kalvoio::engine::kOk);
  expect_the_table();
  ASSERT_EQ(kalvoio::engine::use_storage(setting), kalvoio::engine::kOk);
}

}  // namespace
