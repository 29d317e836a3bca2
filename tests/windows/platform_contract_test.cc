// The contract of the platform layer (engine/platform.h) that the engine
// relies on, checked against whichever implementation is built: POSIX on
// Linux, Windows under wine. The lock semantics are the ones of POSIX
// open-file-description locks; on Windows they are made from LockFileEx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/fresh_name.h"
#include "engine/platform.h"
#include "test_process.h"

namespace kalvoio::engine::platform {
namespace {

using kalvoio::testing::HelperProcess;
using kalvoio::testing::TempDir;

// The engine's lock bytes lie at 2^62 and above.
constexpr uint64_t kBase = uint64_t{1} << 62;

class PlatformTest : public ::testing::Test {
 protected:
  Handle open(const std::string& path, bool write = true, bool create = true) {
    Err err = Err::kOther;
    Handle h = open_file(path.c_str(), write, create, &err);
    EXPECT_NE(h, kInvalidHandle) << path;
    EXPECT_EQ(err, Err::kNone);
    opened_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (Handle h : opened_) close_file(h);
  }
  // Closes a handle that open() gave before the end of the test.
  void close(Handle h) {
    for (auto& o : opened_)
      if (o == h) o = kInvalidHandle;
    close_file(h);
  }

  TempDir dir;
  std::vector<Handle> opened_;
};

std::string helper() { return PLATFORM_HELPER; }

TEST_F(PlatformTest, FilesByPathAsGiven) {
  const std::string path = dir.file("DATA.DAT");
  EXPECT_EQ(probe(path.c_str()), PathKind::kMissing);
  Err err = Err::kNone;
  EXPECT_EQ(open_file(path.c_str(), true, false, &err), kInvalidHandle);
  EXPECT_EQ(err, Err::kNotFound);
  // A directory that does not exist on the way is "not found" too.
  const std::string deeper = dir.file("NOSUCH") + "/X.DAT";
  EXPECT_EQ(open_file(deeper.c_str(), true, true, &err), kInvalidHandle);
  EXPECT_EQ(err, Err::kNotFound);
  EXPECT_EQ(open_file(dir.str().c_str(), false, false, &err), kInvalidHandle);
  EXPECT_EQ(err, Err::kIsDirectory);
  EXPECT_EQ(probe(dir.str().c_str()), PathKind::kDirectory);

  Handle h = open(path);
  const char text[] = "RECORD-ONE";
  ASSERT_TRUE(write_at(h, text, 10, 0, &err));
  ASSERT_TRUE(write_at(h, text, 10, 4096, &err));  // leaves a hole
  ASSERT_TRUE(sync_file(h));
  uint64_t size = 0;
  ASSERT_TRUE(file_size(h, &size));
  EXPECT_EQ(size, 4106u);
  EXPECT_EQ(probe(path.c_str(), &size), PathKind::kFile);
  EXPECT_EQ(size, 4106u);

  char buf[16] = {};
  EXPECT_EQ(read_at(h, buf, 10, 4096), 10);
  EXPECT_EQ(std::string(buf, 10), "RECORD-ONE");
  EXPECT_EQ(read_at(h, buf, 16, 4100), 6);  // short at the end
  EXPECT_EQ(read_at(h, buf, 16, 5000), 0);  // past the end
  EXPECT_EQ(read_at(h, buf, 4, 20), 4);     // the hole reads as zeros
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));

  // Two handles of one file name one identity, another file another.
  Handle again = open(path, false, false);
  Handle other = open(dir.file("OTHER.DAT"));
  uint64_t d1, i1, d2, i2, d3, i3;
  ASSERT_TRUE(file_identity(h, &d1, &i1));
  ASSERT_TRUE(file_identity(again, &d2, &i2));
  ASSERT_TRUE(file_identity(other, &d3, &i3));
  EXPECT_TRUE(d1 == d2 && i1 == i2);
  EXPECT_FALSE(d1 == d3 && i1 == i3);

  close(again);
  close(h);
  EXPECT_TRUE(remove_file(path.c_str()));
  EXPECT_EQ(probe(path.c_str()), PathKind::kMissing);
}

TEST_F(PlatformTest, AtomicReplacePutsTheNewFileInPlace) {
  const std::string to = dir.file("SEQ.DAT");
  const std::string from = dir.file("SEQ.DAT.new-1");
  Err err;
  Handle h = open(to);
  ASSERT_TRUE(write_at(h, "old", 3, 0, &err));
  close(h);
  h = open(from);
  ASSERT_TRUE(write_at(h, "newer", 5, 0, &err));
  close(h);
  ASSERT_TRUE(atomic_replace(from.c_str(), to.c_str()));
  EXPECT_EQ(probe(from.c_str()), PathKind::kMissing);
  uint64_t size = 0;
  EXPECT_EQ(probe(to.c_str(), &size), PathKind::kFile);
  EXPECT_EQ(size, 5u);
  // Onto a name that does not exist yet.
  h = open(from);
  close(h);
  EXPECT_TRUE(atomic_replace(from.c_str(), dir.file("FRESH.DAT").c_str()));
  EXPECT_FALSE(atomic_replace(from.c_str(), to.c_str()));  // from is gone
}

// New files under foreseeable names: made only where nothing has the name
// (a file or a directory there is refused, never opened), and put in place
// or removed by name within their directory.
TEST_F(PlatformTest, NewFilesOnlyWhereNothingHasTheName) {
  Directory d;
  Err err = Err::kOther;
  ASSERT_TRUE(open_directory(dir.str().c_str(), &d, &err));
  Handle h = create_new_in(d, "A.new-1", 0666, &err);
  ASSERT_NE(h, kInvalidHandle);
  ASSERT_TRUE(write_at(h, "new", 3, 0, &err));
  close_file(h);
  EXPECT_EQ(create_new_in(d, "A.new-1", 0666, &err), kInvalidHandle);
  EXPECT_EQ(err, Err::kExists);
  ASSERT_TRUE(make_directory_in(d, "W", &err));
  EXPECT_FALSE(make_directory_in(d, "W", &err));
  EXPECT_EQ(err, Err::kExists);
  EXPECT_EQ(create_new_in(d, "W", 0666, &err), kInvalidHandle);
  EXPECT_EQ(err, Err::kExists);
  EXPECT_EQ(open_existing_in(d, "W", &err), kInvalidHandle);
  // A fresh name of the same form where the plain one is taken.
  std::string made;
  h = engine::create_fresh_in(d, "W", 0666, &made, &err);
  ASSERT_NE(h, kInvalidHandle);
  close_file(h);
  EXPECT_EQ(made.rfind("W-", 0), 0u) << made;
  EXPECT_TRUE(engine::is_fresh_tail(("1" + made.substr(1)).c_str())) << made;
  EXPECT_TRUE(remove_in(d, made.c_str()));
  // Into place over an older file, and removal of the directory.
  h = open(dir.file("A"));
  close(h);
  ASSERT_TRUE(replace_in(d, "A.new-1", d, "A", &err));
  uint64_t size = 0;
  EXPECT_EQ(probe(dir.file("A").c_str(), &size), PathKind::kFile);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(probe(dir.file("A.new-1").c_str()), PathKind::kMissing);
  EXPECT_TRUE(remove_directory_in(d, "W"));
  EXPECT_EQ(probe(dir.file("W").c_str()), PathKind::kMissing);
  close_directory(&d);
}

// Which requests of a second handle succeed while the first holds a lock.
TEST_F(PlatformTest, LocksBelongToTheHandle) {
  const std::string path = dir.file("LOCKS.DAT");
  struct Case {
    LockKind held, wanted;
    bool granted;
  } cases[] = {
      {LockKind::kShared, LockKind::kShared, true},
      {LockKind::kShared, LockKind::kExclusive, false},
      {LockKind::kExclusive, LockKind::kShared, false},
      {LockKind::kExclusive, LockKind::kExclusive, false},
  };
  uint64_t off = kBase + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "held " << int(c.held) << " wanted " << int(c.wanted));
    Handle a = open(path), b = open(path);
    ASSERT_TRUE(try_lock(a, off, 1, c.held));
    EXPECT_EQ(lock_conflicts(b, off, 1, c.wanted), !c.granted);
    // A handle's own lock is no conflict. (On Windows a handle that holds
    // a shared lock cannot tell whether others share the bytes too, and
    // answers "conflict" to an exclusive request: the engine never asks.)
    if (c.held == LockKind::kExclusive || c.wanted == LockKind::kShared) {
      EXPECT_FALSE(lock_conflicts(a, off, 1, c.wanted));
    }
    EXPECT_EQ(try_lock(b, off, 1, c.wanted), c.granted);
    // The byte beside it is free.
    EXPECT_TRUE(try_lock(b, off + 1, 1, LockKind::kExclusive));
    ASSERT_TRUE(unlock(a, off, 1));
    if (c.granted) {
      ASSERT_TRUE(unlock(b, off, 1));
    }
    EXPECT_TRUE(try_lock(b, off, 1, LockKind::kExclusive));
    close(a);
    close(b);
    off += 10;
  }
}

TEST_F(PlatformTest, AHandleRelocksAndConvertsItsOwnLock) {
  const std::string path = dir.file("OWN.DAT");
  Handle a = open(path), b = open(path);
  const uint64_t off = kBase + 7;
  ASSERT_TRUE(try_lock(a, off, 1, LockKind::kExclusive));
  EXPECT_TRUE(try_lock(a, off, 1, LockKind::kExclusive));  // already held
  EXPECT_TRUE(wait_lock(a, off, 1, LockKind::kExclusive, 0));
  // Down to shared: another handle may now share, not take it whole.
  ASSERT_TRUE(try_lock(a, off, 1, LockKind::kShared));
  EXPECT_TRUE(try_lock(b, off, 1, LockKind::kShared));
  EXPECT_FALSE(try_lock(b, off, 1, LockKind::kExclusive));
  // Up again is refused while b shares, and a keeps its shared lock.
  EXPECT_FALSE(try_lock(a, off, 1, LockKind::kExclusive));
  ASSERT_TRUE(unlock(b, off, 1));
  EXPECT_FALSE(try_lock(b, off, 1, LockKind::kExclusive));
  // Alone, a converts to exclusive; one unlock frees the byte.
  EXPECT_TRUE(try_lock(a, off, 1, LockKind::kExclusive));
  EXPECT_FALSE(try_lock(b, off, 1, LockKind::kShared));
  ASSERT_TRUE(unlock(a, off, 1));
  EXPECT_TRUE(try_lock(b, off, 1, LockKind::kExclusive));
}

TEST_F(PlatformTest, UnlockOfARangeReleasesEveryLockInIt) {
  const std::string path = dir.file("RANGE.DAT");
  Handle a = open(path), b = open(path);
  // Sharing bytes taken one by one, released by one four-byte unlock.
  for (uint64_t i = 0; i < 4; ++i)
    ASSERT_TRUE(try_lock(a, kBase - 16 + i, 1, LockKind::kShared));
  // Record locks spread over the record span, released all at once.
  const uint64_t records[] = {kBase + 1, kBase + 1000, kBase + (1ull << 40)};
  for (uint64_t r : records)
    ASSERT_TRUE(try_lock(a, r, 1, LockKind::kExclusive));
  ASSERT_TRUE(unlock(a, kBase, (uint64_t{1} << 62) - 1));
  for (uint64_t r : records) {
    EXPECT_TRUE(try_lock(b, r, 1, LockKind::kExclusive)) << r - kBase;
    ASSERT_TRUE(unlock(b, r, 1));
  }
  // The sharing bytes are untouched by the record unlock.
  EXPECT_FALSE(try_lock(b, kBase - 16, 1, LockKind::kExclusive));
  ASSERT_TRUE(unlock(a, kBase - 16, 4));
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_TRUE(try_lock(b, kBase - 16 + i, 1, LockKind::kExclusive));

  // A lock cut in the middle keeps its two ends.
  ASSERT_TRUE(try_lock(a, kBase + 500, 10, LockKind::kExclusive));
  ASSERT_TRUE(unlock(a, kBase + 503, 2));
  EXPECT_TRUE(try_lock(b, kBase + 503, 2, LockKind::kExclusive));
  EXPECT_FALSE(try_lock(b, kBase + 500, 1, LockKind::kShared));
  EXPECT_FALSE(try_lock(b, kBase + 509, 1, LockKind::kShared));
  EXPECT_TRUE(unlock(a, kBase + 400, 1));  // nothing held there: fine
}

TEST_F(PlatformTest, ClosingAHandleReleasesItsLocks) {
  const std::string path = dir.file("CLOSE.DAT");
  Handle a = open(path), b = open(path), c = open(path);
  ASSERT_TRUE(try_lock(a, kBase + 3, 1, LockKind::kExclusive));
  ASSERT_TRUE(try_lock(c, kBase + 4, 1, LockKind::kExclusive));
  close(a);
  EXPECT_TRUE(try_lock(b, kBase + 3, 1, LockKind::kExclusive));
  // Closing one handle of the file releases nothing of another.
  EXPECT_FALSE(try_lock(b, kBase + 4, 1, LockKind::kShared));
}

TEST_F(PlatformTest, WaitLockWaitsForTheHolderAndKeepsItsLimit) {
  const std::string path = dir.file("WAIT.DAT");
  Handle a = open(path), b = open(path);
  const uint64_t off = kBase + 42;
  ASSERT_TRUE(try_lock(a, off, 1, LockKind::kExclusive));
  EXPECT_FALSE(wait_lock(b, off, 1, LockKind::kShared, 0));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_lock(b, off, 1, LockKind::kExclusive, 150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(140));

  // Released by another thread while b waits without a limit.
  std::atomic<bool> released{false};
  std::thread holder([&] {
    sleep_ms(100);
    released = true;
    unlock(a, off, 1);
  });
  EXPECT_TRUE(wait_lock(b, off, 1, LockKind::kExclusive, -1));
  EXPECT_TRUE(released);
  holder.join();
  EXPECT_FALSE(try_lock(a, off, 1, LockKind::kShared));  // b has it now
}

TEST_F(PlatformTest, LocksOfAnotherProcessAndOfOneThatDied) {
  const std::string path = dir.file("PROC.DAT");
  Handle h = open(path);
  const uint64_t off = kBase + 77;
  {
    HelperProcess p(helper(), {"byte", path, std::to_string(off), "exclusive"});
    ASSERT_EQ(p.line(), "held");
    EXPECT_TRUE(lock_conflicts(h, off, 1, LockKind::kShared));
    EXPECT_FALSE(try_lock(h, off, 1, LockKind::kShared));
    EXPECT_FALSE(wait_lock(h, off, 1, LockKind::kShared, 50));
    p.kill();  // dies holding the lock
  }
  EXPECT_TRUE(wait_lock(h, off, 1, LockKind::kExclusive, 5000));
  ASSERT_TRUE(unlock(h, off, 1));
  {
    HelperProcess p(helper(), {"byte", path, std::to_string(off), "shared"});
    ASSERT_EQ(p.line(), "held");
    EXPECT_TRUE(try_lock(h, off, 1, LockKind::kShared));
    EXPECT_FALSE(lock_conflicts(h, off, 1, LockKind::kShared));
    EXPECT_EQ(p.release(), 0);
  }
  // The helper has gone: the byte can be taken whole (after the upgrade of
  // this handle's own shared lock).
  EXPECT_TRUE(try_lock(h, off, 1, LockKind::kExclusive));
}

}  // namespace
}  // namespace kalvoio::engine::platform
