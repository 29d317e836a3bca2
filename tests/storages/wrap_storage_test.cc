// The decorating storage (wrap_storage.cc) is found by the registry, stands
// apart from the storage it decorates while declaring what that one can
// do, and is the one the process's files then go through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "tests/engine_test_util.h"

namespace kalvoio::engine {
extern std::atomic<uint64_t> wrap_storage_calls;
}

namespace kalvoio::engine_test {
namespace {

TEST(WrapStorage, IsFoundByTheRegistryAndCarriesTheFiles) {
  Status failure = kOk;
  Storage* wrap = storage_named("wrap:lmdb", &failure);
  ASSERT_NE(wrap, nullptr) << to_string(failure);
  Storage* local = storage_named("lmdb", &failure);
  EXPECT_NE(wrap, local);
  EXPECT_EQ(storage_named("wrap:lmdb", &failure), wrap);  // made once
  EXPECT_STREQ(storage_kind(wrap), storage_kind(local));
  EXPECT_TRUE(storage_capabilities(wrap).files_on_this_disk);
  EXPECT_TRUE(storage_capabilities(wrap).companion_files);

  ASSERT_EQ(use_storage("wrap:lmdb"), kOk);
  ScratchDir dir;
  PathArea area(dir.file("WRAP.DAT"));
  const uint64_t before = wrap_storage_calls.load();
  File f;
  ASSERT_EQ(f.open(indexed_def(area), OpenMode::kOutput), kOk);
  char rec[kRecLen];
  std::memset(rec, 'a', sizeof rec);
  ASSERT_EQ(f.write(rec), kOk);
  ASSERT_EQ(f.close(), kOk);
  EXPECT_GT(wrap_storage_calls.load(), before);
  // The file is the decorated storage's own: read there directly.
  File g;
  ASSERT_EQ(g.open(indexed_def(area), OpenMode::kInput, local), kOk);
  char back[kRecLen] = {};
  std::memcpy(back, rec, 6);
  ASSERT_EQ(g.read(0, back), kOk);
  EXPECT_EQ(std::string(back, sizeof back), std::string(rec, sizeof rec));
  EXPECT_EQ(g.close(), kOk);
}

// A request lock is let go of on the storage that granted it, also when
// the process has named another storage since.
TEST(WrapStorage, ARequestLockIsLetGoOfWhereItWasGranted) {
  ASSERT_EQ(use_storage("wrap:lmdb"), kOk);
  ScratchDir dir;
  PathArea area(dir.file("REQ.DAT"));
  File f;
  ASSERT_EQ(f.open(indexed_def(area), OpenMode::kOutput), kOk);
  ASSERT_EQ(f.close(), kOk);
  RequestLock lock;
  ASSERT_EQ(lock.acquire(area.data(), area.size()), kOk);
  ASSERT_EQ(use_storage("lmdb"), kOk);
  const uint64_t before = wrap_storage_calls.load();
  lock.release();
  EXPECT_EQ(wrap_storage_calls.load(), before + 1);
  // Let go of: taken again at once.
  RequestLock again;
  EXPECT_EQ(again.acquire(area.data(), area.size()), kOk);
}

TEST(WrapStorage, NamingNoStorageToDecorateIsRefused) {
  Status failure = kOk;
  EXPECT_EQ(storage_named("wrap:nothing", &failure), nullptr);
  EXPECT_EQ(failure, Status::class9(kErrStorageSetting));
  EXPECT_EQ(use_storage("wrap:"), Status::class9(kErrStorageSetting));
}

}  // namespace
}  // namespace kalvoio::engine_test
