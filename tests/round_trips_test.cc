// The round trips to a server of each call of the claim entry, by the
// engine's own counter (engine::storage_round_trips()): a write "40", a
// read by key "30", a read next "31" on an open that other programs may
// share, a locked rewrite "50" and a delete "60" are one each, found or not.
// Through the decorating storage too, which passes on what the storage it
// decorates can do.
//
// The entry is linked in with the engine (not through the library), so
// that the counter is the one its calls move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"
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

}  // namespace
