// The engine's batch write (File::write_batch), which `kalvoio load` uses:
// each record of a batch has the outcome write() would give it, a refused
// record leaves nothing behind, and the batch is one transaction.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/storage_under_test.h"

namespace kalvoio::engine {
void PrintTo(const Status& s, std::ostream* os) { *os << to_string(s); }
}  // namespace kalvoio::engine

namespace {

using namespace kalvoio::engine;
namespace fs = std::filesystem;

// Prime key (10), alternate key with duplicates (10), alternate key
// without (8), text (12).
std::string rec(int id, const char* name, int unique) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "P%09d%-10sN%07d%-12s", id, name, unique,
                "text");
  return std::string(buf, 40);
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kalvoio-batch-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kalvoio::storage_test::make_directory_on_storage(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  FileDef def(const std::string& name) {
    paths_.push_back(dir_ + "/" + name);
    FileDef d;
    d.record_length = 40;
    d.key_count = 3;
    d.keys[0] = {0, 10, false};
    d.keys[1] = {10, 10, true};
    d.keys[2] = {20, 8, false};
    d.path_area = paths_.back().c_str();
    d.path_area_length = paths_.back().size();
    return d;
  }

  // Every record in the order of key `k`.
  static std::string in_order(File& f, int k) {
    std::string out, r(40, '\0');
    if (f.start(k, r.data()) != kOk) return out;
    while (f.read_next(r.data()).ok()) out += r;
    return out;
  }

  std::string dir_;
  std::list<std::string> paths_;  // the path areas, which must not move
};

TEST_F(BatchTest, EachRecordHasTheOutcomeOfWrite) {
  const std::vector<std::string> before = {rec(1, "JONES", 1),
                                           rec(2, "BROWN", 2)};
  const std::vector<std::string> batch = {
      rec(3, "TAYLOR", 3),  // "00"
      rec(6, "JONES", 6),   // "02": key 1 shares JONES
      rec(1, "OTHER", 9),   // "22": prime key on file
      rec(7, "SMITH", 7),   // "00"
      rec(7, "SMITH", 8),   // "22": prime key earlier in the batch
      rec(50, "SMITH", 2),  // "22" on key 2, after key 1 would have fitted
      rec(8, "SMITH", 80),  // "02": key 1 shares SMITH with 7
      rec(9, "WILSON", 7),  // "22": key 2 value of 7, earlier in the batch
  };
  FileDef da = def("A.DAT"), db = def("B.DAT");
  File a, b;
  ASSERT_EQ(a.open(da, OpenMode::kOutput), kOk);
  ASSERT_EQ(b.open(db, OpenMode::kOutput), kOk);
  for (const std::string& r : before) {
    ASSERT_EQ(a.write(r.data()), kOk);
    ASSERT_EQ(b.write(r.data()), kOk);
  }

  // B: one write() per record.
  std::vector<Status> single;
  for (const std::string& r : batch) single.push_back(b.write(r.data()));
  // A: one batch.
  std::string records;
  for (const std::string& r : batch) records += r;
  std::vector<Status> statuses(batch.size(), Status::make('?', '?'));
  size_t written = 0;
  ASSERT_EQ(
      a.write_batch(records.data(), batch.size(), &written, statuses.data()),
      kOk);
  const std::vector<Status> expected = {
      kOk,           kDuplicateAlt, kDuplicateKey, kOk,
      kDuplicateKey, kDuplicateKey, kDuplicateAlt, kDuplicateKey};
  EXPECT_EQ(single, expected);
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(written, 4u);

  // Same files, key by key, and nothing left of the refused records.
  ASSERT_EQ(a.close(), kOk);
  ASSERT_EQ(b.close(), kOk);
  ASSERT_EQ(a.open(da, OpenMode::kInput), kOk);
  ASSERT_EQ(b.open(db, OpenMode::kInput), kOk);
  EXPECT_EQ(a.check(), 0u);
  EXPECT_EQ(b.check(), 0u);
  uint64_t n = 0;
  ASSERT_EQ(a.count(&n), kOk);
  EXPECT_EQ(n, 6u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    std::string ra = in_order(a, k);
    EXPECT_EQ(ra.size(), 6u * 40);
    EXPECT_EQ(ra, in_order(b, k));
  }
  // Among duplicates of SMITH the batch kept the order of writing.
  std::string smith = rec(0, "SMITH", 0);
  ASSERT_EQ(a.start(1, smith.data()), kOk);
  std::string r(40, ' ');
  ASSERT_EQ(a.read_next(r.data()), kDuplicateAlt);
  EXPECT_EQ(r, rec(7, "SMITH", 7));
  ASSERT_EQ(a.read_next(r.data()), kOk);
  EXPECT_EQ(r, rec(8, "SMITH", 80));
}

TEST_F(BatchTest, NeedsAnOpenForWriting) {
  FileDef d = def("A.DAT");
  File f;
  std::string r = rec(1, "JONES", 1);
  size_t written = 7;
  EXPECT_EQ(f.write_batch(r.data(), 1, &written), kWriteNotAllowed);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(f.open(d, OpenMode::kOutput), kOk);
  ASSERT_EQ(f.close(), kOk);
  ASSERT_EQ(f.open(d, OpenMode::kInput), kOk);
  EXPECT_EQ(f.write_batch(r.data(), 1, &written), kWriteNotAllowed);
  uint64_t n = 9;
  ASSERT_EQ(f.count(&n), kOk);
  EXPECT_EQ(n, 0u);
}

TEST_F(BatchTest, ABatchThatOutgrowsTheMapIsWrittenOnceOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // A small map: the batch fills it, the map grows and the batch runs
  // again from its start.
  ::setenv("KALVOIO_MAP_SIZE", "65536", 1);
  reload_settings_for_tests();
  FileDef d = def("SMALL.DAT");
  File f;
  ASSERT_EQ(f.open(d, OpenMode::kOutput), kOk);
  ::unsetenv("KALVOIO_MAP_SIZE");
  reload_settings_for_tests();
  const int n = 5000;
  std::string records;
  for (int i = 0; i < n; ++i) records += rec(i, i % 2 ? "ODD" : "EVEN", i);
  records += rec(17, "AGAIN", 99999);  // refused
  std::vector<Status> statuses(n + 1);
  size_t written = 0;
  ASSERT_EQ(f.write_batch(records.data(), n + 1, &written, statuses.data()),
            kOk);
  EXPECT_EQ(written, static_cast<size_t>(n));
  EXPECT_EQ(statuses[0], kOk);
  EXPECT_EQ(statuses[1], kOk);
  EXPECT_EQ(statuses[2], kDuplicateAlt);
  EXPECT_EQ(statuses[n], kDuplicateKey);
  ASSERT_EQ(f.close(), kOk);
  ASSERT_EQ(f.open(d, OpenMode::kInput), kOk);
  uint64_t count = 0;
  ASSERT_EQ(f.count(&count), kOk);
  EXPECT_EQ(count, static_cast<uint64_t>(n));
  EXPECT_EQ(f.check(), 0u);
  EXPECT_GT(fs::file_size(paths_.back()), 65536u);
}

TEST_F(BatchTest, RecordSequentialOutputOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::string path = dir_ + "/PLAIN.DAT";
  FileDef d;
  d.organisation = Organisation::kRecordSequential;
  d.record_length = 40;
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  std::string records = rec(2, "B", 2) + rec(1, "A", 1) + rec(2, "B", 2);
  File f;
  ASSERT_EQ(f.open(d, OpenMode::kOutput), kOk);
  size_t written = 0;
  ASSERT_EQ(f.write_batch(records.data(), 3, &written), kOk);
  EXPECT_EQ(written, 3u);
  ASSERT_EQ(f.close(), kOk);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string back(200, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), in));
  std::fclose(in);
  EXPECT_EQ(back, records);
}

}  // namespace
