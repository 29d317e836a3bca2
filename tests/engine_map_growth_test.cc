// The map of an indexed file grows past its first size while a reader
// keeps its position.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/file.h"
#include "tests/engine_test_util.h"

namespace kalvoio::engine_test {
namespace {

// ------------------------------------------------------------ map growth

class MapGrowth : public ::testing::Test {
 protected:
  MapGrowth()
      : path_(dir_.file("PEOPLE.DAT")),
        area_(path_),
        def_(indexed_def(area_)) {}

  void create() {
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
    for (const Rec& r : kPeople) ASSERT_TRUE(f.write(r.b).ok());
    ASSERT_EQ(f.close(), kOk);
  }

  void SetUp() override {
    // The variables take effect only through the reload below, so both are set before it, and
    // before a test opens a file.
    setenv("KALVOIO_MAP_SIZE", "65536", 1);
    setenv("KALVOIO_SYNC", "off", 1);
    reload_settings_for_tests();
  }
  // Reloads once more after clearing the variables, so that the small map does not carry over into
  // later tests of the same process.
  void TearDown() override {
    unsetenv("KALVOIO_MAP_SIZE");
    unsetenv("KALVOIO_SYNC");
    reload_settings_for_tests();
  }

  // Declaration order matters: path_ is built from dir_, area_ from path_ and def_ from area_.
  ScratchDir dir_;
  std::string path_;
  PathArea area_;
  FileDef def_;
};

TEST_F(MapGrowth, WritesPastTheMapSucceed) {
  ASSERT_EQ(settings().map_size, 65536u);
  create();
  File reader, writer;
  ASSERT_EQ(reader.open(def_, OpenMode::kInput), kOk);
  ASSERT_EQ(writer.open(def_, OpenMode::kInputOutput), kOk);
  Rec r;
  ASSERT_EQ(reader.read_next(r.b), kOk);  // the reader holds a position
  const int kMore = 6000;
  for (int i = 0; i < kMore; ++i) {
    // For i = 47 the keys are G00047, A007 and 0047. uniq has room for four digits and the
    // terminator, so kMore must not exceed 10000 or the values would be cut and repeat.
    char prime[8], alt[9], uniq[5];
    std::snprintf(prime, sizeof prime, "G%05d", i);
    std::snprintf(alt, sizeof alt, "A%03d", i % 40);
    std::snprintf(uniq, sizeof uniq, "%04d", i);
    Status s = writer.write(Rec(prime, alt, uniq, "growing").b);
    ASSERT_TRUE(s.ok()) << "write " << i << ": " << ::testing::PrintToString(s);
  }
  EXPECT_GT(std::filesystem::file_size(path_), 4u * 65536u);
  // The reader that was open throughout goes on from its position and
  // sees everything.
  ASSERT_EQ(reader.read_next(r.b), kOk);
  EXPECT_EQ(r.prime(), "P02");
  uint64_t n = 0;
  ASSERT_EQ(reader.count(&n), kOk);
  EXPECT_EQ(n, kMore + std::size(kPeople));
  // Key 2 is the uniq field; 5999 belongs to the last record written.
  r = Rec("", "", "5999");
  ASSERT_EQ(reader.read(2, r.b), kOk);
  EXPECT_EQ(r.prime(), "G05999");
  r = Rec("", "A007");
  ASSERT_EQ(reader.start(1, r.b), kOk);
  size_t dups = 0;
  while (reader.read_next(r.b).ok() && r.alt() == "A007") ++dups;
  // A007 comes from i = 7, 47, 87 and so on, 6000 / 40 = 150 records. The division is exact only
  // while kMore is a multiple of 40.
  EXPECT_EQ(dups, static_cast<size_t>(kMore / 40));
  EXPECT_EQ(reader.check(), 0u);
}

}  // namespace
}  // namespace kalvoio::engine_test
