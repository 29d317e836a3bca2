// The rebuild of an indexed file: what it mends (places that two records
// share), what it refuses and leaves as it was (records it cannot place),
// and that it never works on a file another open has.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/lmdb/layout.h"
#include "engine/maintenance.h"
#include "tests/engine_test_util.h"
#include "tests/storage_under_test.h"

namespace kalvoio::engine_test {
namespace {

// Changes the storage of the file at `path` through LMDB itself: `change`
// gets a write transaction and the record database.
void on_storage(const std::string& path,
                const std::function<void(MDB_txn*, MDB_dbi)>& change) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, layout::kMaxDatabases);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi records;
  ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[0], 0, &records), 0);
  change(txn, records);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// The stored value (header and record) under prime key `prime`.
std::string stored(MDB_txn* txn, MDB_dbi records, const std::string& prime) {
  MDB_val k{prime.size(), const_cast<char*>(prime.data())}, v;
  EXPECT_EQ(mdb_get(txn, records, &k, &v), 0) << prime;
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

void put(MDB_txn* txn, MDB_dbi records, const std::string& prime,
         const std::string& value) {
  MDB_val k{prime.size(), const_cast<char*>(prime.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  ASSERT_EQ(mdb_put(txn, records, &k, &v, 0), 0);
}

constexpr uint32_t kHeader = layout::header_length(3);

class RebuildTest : public ::testing::Test {
 protected:
  RebuildTest() : area_(dir_.file("R.DAT")), def_(indexed_def(area_)) {}

  // P1..P5, all with one value of key 1 ("SAME"), in that order of places.
  void make_file() {
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
    for (const char* p : {"P1", "P2", "P3", "P4", "P5"}) {
      std::string uniq = std::string("U") + p;
      ASSERT_TRUE(f.write(Rec(p, "SAME", uniq.c_str(), p).b).ok());
    }
    ASSERT_EQ(f.close(), kOk);
  }

  size_t check() {
    File f;
    EXPECT_EQ(f.open(def_, OpenMode::kInput), kOk);
    size_t faults = f.check();
    f.close();
    return faults;
  }

  // Prime keys in key 1's order.
  std::vector<std::string> by_key1() {
    File f;
    EXPECT_EQ(f.open(def_, OpenMode::kInput), kOk);
    Rec r("", "SAME");
    EXPECT_TRUE(f.start(1, r.b).ok());
    std::vector<std::string> keys = browse(f);
    f.close();
    return keys;
  }

  std::vector<std::string> left_in_directory() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir_;
  PathArea area_;
  FileDef def_;
  std::string path() const { return dir_.file("R.DAT"); }
};

#ifndef _WIN32

TEST_F(RebuildTest, GivesASharedPlaceAnewAndKeepsTheOrder) {
  make_file();
  ASSERT_EQ(by_key1(),
            (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5"}));
  // P4's header takes P2's place in key 1, as a damaged file could have
  // it: its own entry no longer leads to it.
  on_storage(path(), [](MDB_txn* txn, MDB_dbi records) {
    std::string p2 = stored(txn, records, "P2    ");
    std::string p4 = stored(txn, records, "P4    ");
    ASSERT_EQ(p4.size(), kHeader + kRecLen);
    layout::set_place(p4.data(), 1, layout::place_of(p2.data(), 1));
    put(txn, records, "P4    ", p4);
  });
  ASSERT_GT(check(), 0u);
  const std::vector<std::string> names = left_in_directory();

  RebuildReport r;
  std::string why;
  ASSERT_EQ(rebuild(path().c_str(), &r, &why), kOk) << why;
  EXPECT_EQ(r.stop, RebuildStop::kNone);
  EXPECT_EQ(r.records, 5u);
  EXPECT_EQ(r.key_count, 3);
  EXPECT_EQ(r.renumbered, 1u);
  EXPECT_TRUE(r.lock_file_restarted) << r.lock_file_why;
  EXPECT_GT(r.bytes_after, 0u);
  EXPECT_EQ(check(), 0u);
  // P4 got a place after every other: it comes last among the duplicates,
  // and a record written now comes after it.
  EXPECT_EQ(by_key1(),
            (std::vector<std::string>{"P1", "P2", "P3", "P5", "P4"}));
  {
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kInputOutput), kOk);
    EXPECT_EQ(f.write(Rec("P0", "SAME", "UP0").b), st("02"));
    f.close();
  }
  EXPECT_EQ(by_key1(),
            (std::vector<std::string>{"P1", "P2", "P3", "P5", "P4", "P0"}));
  EXPECT_EQ(left_in_directory(), names);  // the new file took the old's place
}

// Records a rebuild cannot place: it stops, names the record, and the file
// stays exactly as it was, with nothing left beside it.
TEST_F(RebuildTest, RefusesRecordsItCannotPlaceAndLeavesTheFile) {
  struct Case {
    const char* what;
    std::function<void(MDB_txn*, MDB_dbi)> damage;
    RebuildStop stop;
    std::string prime;
  };
  const Case cases[] = {
      {"a record of the wrong length",
       [](MDB_txn* txn, MDB_dbi records) {
         std::string p3 = stored(txn, records, "P3    ");
         put(txn, records, "P3    ", p3.substr(0, p3.size() - 1));
       },
       RebuildStop::kWrongLength, "P3    "},
      {"a record under a prime key it does not hold",
       [](MDB_txn* txn, MDB_dbi records) {
         put(txn, records, "P6    ", stored(txn, records, "P2    "));
       },
       RebuildStop::kWrongPrimeKey, "P6    "},
      {"two records with one value of a unique key",
       [](MDB_txn* txn, MDB_dbi records) {
         std::string p1 = stored(txn, records, "P1    ");
         std::string p5 = stored(txn, records, "P5    ");
         std::memcpy(p5.data() + kHeader + 14, p1.data() + kHeader + 14, 4);
         put(txn, records, "P5    ", p5);
       },
       RebuildStop::kDuplicateValue, "P5    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    kalvoio::storage_test::make_directory_on_storage(
        std::filesystem::path(dir_.path()).string());
    make_file();
    on_storage(path(), c.damage);
    const std::string before = read_bytes(path());
    const std::vector<std::string> names = left_in_directory();

    RebuildReport r;
    std::string why;
    EXPECT_FALSE(rebuild(path().c_str(), &r, &why).ok());
    EXPECT_EQ(r.stop, c.stop) << why;
    EXPECT_EQ(r.prime_key, c.prime);
    if (c.stop == RebuildStop::kDuplicateValue) {
      EXPECT_EQ(r.key, 2);
      EXPECT_EQ(r.value, "UP1 ");
    }
    EXPECT_EQ(read_bytes(path()), before);
    EXPECT_EQ(left_in_directory(), names);
  }
}

#else

// Windows: the storage's lock file has no lock of the process to take over,
// so the rebuild cannot hold the file against other processes; it refuses
// and leaves the file alone.
TEST_F(RebuildTest, RefusedWhereTheStorageCannotBeHeld) {
  make_file();
  const std::string before = read_bytes(path());
  RebuildReport r;
  std::string why;
  EXPECT_EQ(rebuild(path().c_str(), &r, &why), kFileShared);
  EXPECT_EQ(r.stop, RebuildStop::kStorageKept);
  EXPECT_EQ(r.holder, 0u);
  EXPECT_EQ(read_bytes(path()), before);
}

#endif

TEST_F(RebuildTest, RefusesAFileAnotherOpenHas) {
  make_file();
  const std::string before = read_bytes(path());
  for (OpenMode mode : {OpenMode::kInput, OpenMode::kInputOutput}) {
    File other;
    ASSERT_EQ(other.open(def_, mode), kOk);
    RebuildReport r;
    std::string why;
    EXPECT_EQ(rebuild(path().c_str(), &r, &why), kFileShared);
    EXPECT_EQ(r.stop, RebuildStop::kOpen);
    // The other open goes on as before.
    Rec rec("P2");
    EXPECT_EQ(other.read(0, rec.b), kOk);
    EXPECT_EQ(rec.text(), "P2");
  }
  EXPECT_EQ(read_bytes(path()), before);
  EXPECT_EQ(check(), 0u);
}

}  // namespace
}  // namespace kalvoio::engine_test
