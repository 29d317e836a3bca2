// The map of an indexed file shared between processes: a process that
// opens the file, or adopts another's growth, never cuts the file short
// under a process whose map is larger (its next write there would fault).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

uint64_t length_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(EngineMap, ANewcomerWithASmallMapLeavesTheLargerMapWhole) {
  const std::vector<std::string> small{"KALVOIO_MAP_SIZE=262144",
                                       "KALVOIO_SYNC=off"};
  Scratch dir;
  const std::string path = dir.file("GROW.DAT");
  Peer a({}, small);
  ASSERT_EQ(a.cmd("open 0 " + path + " O manual"), "00");
  ASSERT_EQ(a.cmd("close 0"), "00");
  ASSERT_EQ(a.cmd("open 0 " + path + " IO manual"), "00");
  EXPECT_EQ(a.cmd("fill 0 A 4000 A001"), "00");  // a's map grows
  const uint64_t grown = length_of(path);

  // Each newcomer starts from a map far smaller than a's and than the file.
  for (int round = 0; round < 3; ++round) {
    Peer b({}, small);
    ASSERT_EQ(b.cmd("open 0 " + path + " IO manual"), "00");
    EXPECT_GE(length_of(path), grown);
    // a writes on into the pages past its data, which b's open would have
    // cut off had it set the file to its own map.
    std::string prefix = std::string(1, static_cast<char>('B' + round));
    EXPECT_EQ(a.cmd("fill 0 " + prefix + " 4000 B001"), "00");
    EXPECT_EQ(b.cmd("readall 0 " + prefix + " 4000 B001"), "00");
    std::string other = std::string(1, static_cast<char>('L' + round));
    EXPECT_EQ(b.cmd("fill 0 " + other + " 2000 C001"), "00");  // b grows
    EXPECT_EQ(a.cmd("readall 0 " + other + " 2000 C001"), "00");
  }
  EXPECT_EQ(a.cmd("count 0"), "00 22000");
  EXPECT_EQ(a.cmd("check 0"), "faults 0");
}

}  // namespace
}  // namespace kalvoio::mp
