// NAMEIO's commit after every read next: it releases every record lock the
// process holds, on any file. No entry of the library keeps a record lock
// from one call to the next, so the lock is taken here, through the engine
// itself; for that this test is built with NAMEIO's unit and the framework
// (one engine for both) instead of calling libkalvoio.so.
#include <gtest/gtest.h>

#include <string>

#include "engine/file.h"
#include "io/module.h"
#include "io_test_util.h"
#include "kalvoio.h"

namespace {

using kalvoio::testing::Block;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchDir;
namespace engine = kalvoio::engine;

constexpr int kState = 548;

class NameioCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.set_dir(dir.path());
    b.set_state(kState, 'C');
    Record r(68);
    ASSERT_EQ(call("15", r), "000");
    for (const char* k : {"ADAMS", "BAKER", "CLARK"}) {
      r.fill(k, ' ');
      ASSERT_EQ(call("40", r), "000");
    }
    ASSERT_EQ(call("90", r), "000");
    path = dir.path() + "NAMES.DAT";
    def.record_length = 68;
    def.key_count = 3;
    def.keys[0] = {0, 24, false};
    def.keys[1] = {24, 10, true};
    def.keys[2] = {34, 10, true};
    def.lock_mode = engine::LockMode::kManual;
    def.path_area = path.data();
    def.path_area_length = path.size();
  }
  void TearDown() override { kalvoio::io::find_module("NAMEIO")->cancel(); }

  std::string call(const char* fn, Record& r) {
    b.reset(fn);
    NAMEIO(b.c(), r.r());
    return b.rc();
  }
  // Reads `name` with a lock through `f`.
  engine::Status lock(engine::File& f, const char* name) {
    std::string rec(68, ' ');
    rec.replace(0, std::strlen(name), name);
    return f.read(0, rec.data(), true);
  }

  ScratchDir dir;
  Block b;
  std::string path;
  engine::FileDef def;
};

TEST_F(NameioCommitTest, ReadNextReleasesTheProcesssLocks) {
  engine::File holder, other;
  ASSERT_EQ(holder.open(def, engine::OpenMode::kInputOutput), engine::kOk);
  ASSERT_EQ(other.open(def, engine::OpenMode::kInputOutput), engine::kOk);
  ASSERT_EQ(lock(holder, "ADAMS"), engine::kOk);
  ASSERT_EQ(lock(other, "ADAMS"), engine::kRecordLocked);

  // A read next of another record ends with the commit.
  Record r(68);
  r.fill("BAKER", ' ');
  ASSERT_EQ(call("20", r), "000");
  ASSERT_EQ(call("31", r), "000");
  EXPECT_EQ(r.str().substr(0, 5), "BAKER");
  EXPECT_EQ(lock(other, "ADAMS"), engine::kOk);
  ASSERT_EQ(other.release_locks(), engine::kOk);

  // Also when the read next could not open its file.
  ASSERT_EQ(lock(holder, "CLARK"), engine::kOk);
  ASSERT_EQ(call("90", r), "000");
  b.set_dir(dir.path() + "missing/");
  EXPECT_EQ(call("31", r), "002");
  EXPECT_EQ(lock(other, "CLARK"), engine::kOk);

  // Without a read next the lock stays.
  ASSERT_EQ(other.release_locks(), engine::kOk);
  ASSERT_EQ(lock(holder, "ADAMS"), engine::kOk);
  EXPECT_EQ(call("30", r), "002");
  EXPECT_EQ(lock(other, "ADAMS"), engine::kRecordLocked);
}

}  // namespace
