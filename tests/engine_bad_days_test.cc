// What a practice's bad day does to an indexed file: a full disk, companion
// files removed, replaced or turned into links while the file is in use,
// read-only media, and a long-running process that opens and closes many
// files. Each case ends in a status, keeps every change reported done and
// leaves the file sound.
//
// Every open happens in an engine_peer helper. The cases that need a small
// or read-only file system mount a tmpfs of their own and are skipped
// where the test may not mount one (not root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` mounted on a fresh directory for the test's life.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    dir_ = scratch_.file("mnt");
    fs::create_directory(dir_);
    mounted_ = run("mount -t tmpfs -o size=" + size + " kalvoio-test " + dir_);
  }
  ~Tmpfs() {
    if (mounted_) run("umount -l " + dir_);
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() { return run("mount -o remount,ro " + dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  Scratch scratch_;
  std::string dir_;
  bool mounted_ = false;
};

#define REQUIRE_MOUNT(t)                             \
  if (!(t).mounted())                                \
  GTEST_SKIP() << "cannot mount a tmpfs here (root " \
                  "is needed)"

// Fills what is left of the file system holding `path` with one file.
void fill_disk(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, 'x');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

void write_filler(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(bytes, 'x');
  out.write(block.data(), block.size());
}

// A file with records K0000000..K(n-1), closed again.
void create_file(const std::string& path, int n) {
  Peer p;
  ASSERT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
  ASSERT_EQ(status_of(p.cmd("fillcount 0 K " + std::to_string(n) + " A001")),
            "00");
  ASSERT_EQ(p.cmd("close 0"), "00");
}

// ------------------------------------------------------------ full disk

// Writing until the disk is full: the write that does not fit is refused
// with 9/073 and the writer lives on; every write reported done is in the
// file, which stays sound; once space is freed, writing goes on.
TEST(BadDays, AFullDiskRefusesTheWriteAndLosesNothing) {
  Tmpfs disk("2m");
  REQUIRE_MOUNT(disk);
  const std::string path = disk.file("PAT.DAT");
  write_filler(disk.file("filler"), 512 << 10);
  Peer p;
  ASSERT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
  std::vector<std::string> got = words(p.cmd("fillcount 0 K 200000 A001"));
  ASSERT_EQ(got.size(), 2u) << "the writer died";
  EXPECT_EQ(got[0], "9/073");
  const long written = std::stol(got[1]);
  EXPECT_GT(written, 1000);
  EXPECT_EQ(p.cmd("count 0"), "00 " + std::to_string(written));
  EXPECT_EQ(p.cmd("close 0"), "00");

  Dump d = dump_file(path);
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.faults, 0);
  EXPECT_EQ(d.count, written);
  EXPECT_EQ(static_cast<long>(d.records.size()), written);

  // Space freed: the next write fits.
  fs::remove(disk.file("filler"));
  ASSERT_EQ(p.cmd("open 0 " + path + " IO manual"), "00");
  EXPECT_EQ(p.cmd("write 0 Z0000001 A001 after"), "02");
  EXPECT_EQ(p.cmd("close 0"), "00");
  EXPECT_EQ(dump_file(path).count, written + 1);
}

// A file created on a disk with no room: the open fails with 9/073, the
// process lives, and no empty file is left behind.
TEST(BadDays, CreatingOnAFullDiskFailsAndLeavesNothing) {
  Tmpfs disk("2m");
  REQUIRE_MOUNT(disk);
  fill_disk(disk.file("filler"));
  const std::string path = disk.file("NEW.DAT");
  Peer p;
  EXPECT_EQ(p.cmd("open 0 " + path + " O manual"), "9/073");
  EXPECT_FALSE(p.cmd("pid").empty());  // alive
  EXPECT_FALSE(fs::exists(path));
  fs::remove(disk.file("filler"));
  EXPECT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
  EXPECT_EQ(p.cmd("write 0 K0000001 A001 x"), "00");
  EXPECT_EQ(p.cmd("close 0"), "00");
}

// ------------------------------------------------------------ companions

// How an operator's tool may have touched a companion while the file was
// in use.
enum class Touch { kRemoved, kReplaced, kLinkedElsewhere };

void touch(const std::string& companion, Touch how,
           const std::string& elsewhere) {
  fs::remove(companion);
  if (how == Touch::kReplaced) write_filler(companion, 8192);
  if (how == Touch::kLinkedElsewhere) fs::create_symlink(elsewhere, companion);
}

const char* name(Touch t) {
  return t == Touch::kRemoved    ? "removed"
         : t == Touch::kReplaced ? "replaced"
                                 : "a link";
}

// The storage's lock file touched while process A writes: another process
// that would use a different lock file is refused (9/077) and changes
// nothing; A goes on, and loses nothing. Once nobody has the file open,
// it opens as before.
TEST(BadDays, ALockFileTouchedInUseRefusesNewOpens) {
  for (Touch how :
       {Touch::kRemoved, Touch::kReplaced, Touch::kLinkedElsewhere}) {
    SCOPED_TRACE(name(how));
    Scratch dir;
    const std::string path = dir.file("PAT.DAT");
    const std::string elsewhere = dir.file("elsewhere");
    create_file(path, 10);
    Peer a, b;
    ASSERT_EQ(a.cmd("open 0 " + path + " IO manual"), "00");
    ASSERT_EQ(a.cmd("write 0 A0000001 A001 a1"), "02");
    touch(path + "-lock", how, elsewhere);
    EXPECT_EQ(b.cmd("open 0 " + path + " IO manual"), "9/077");
    EXPECT_EQ(b.cmd("open 1 " + path + " I manual"), "9/077");
    EXPECT_EQ(how == Touch::kRemoved,
              !fs::exists(path + "-lock") && !fs::is_symlink(path + "-lock"));
    EXPECT_FALSE(fs::exists(elsewhere));  // a link is never followed
    // A keeps working on its own lock file.
    EXPECT_EQ(a.cmd("write 0 A0000002 A001 a2"), "02");
    EXPECT_EQ(a.cmd("rewrite 0 K0000003 A002 changed"), "00");
    EXPECT_EQ(a.cmd("close 0"), "00");
    if (how == Touch::kLinkedElsewhere) {
      // A link is refused even when nobody has the file open.
      EXPECT_EQ(b.cmd("open 0 " + path + " I manual"), "9/077");
      fs::remove(path + "-lock");
    }
    // Nobody has it open now: the next open starts a lock file afresh.
    EXPECT_EQ(b.cmd("open 0 " + path + " IO manual"), "00");
    EXPECT_EQ(b.cmd("write 0 B0000001 A001 b1"), "02");
    EXPECT_EQ(b.cmd("close 0"), "00");
    Dump d = dump_file(path);
    ASSERT_TRUE(d.complete) << d.error;
    EXPECT_EQ(d.faults, 0);
    EXPECT_EQ(d.count, 13);
    EXPECT_EQ(d.records.count("A0000002"), 1u);
    EXPECT_NE(d.records["K0000003"].find("changed"), std::string::npos);
  }
}

// The lock hint touched while process A holds a record lock: another
// process must not read that record with lock, rewrite or delete it. It
// goes without the hint (every read asks the kernel) and takes no record
// locks itself (9/075), so that A, counting in the old hint, misses none.
TEST(BadDays, ALockHintTouchedInUseNeverLetsALockedRecordBeChanged) {
  for (Touch how : {Touch::kRemoved, Touch::kReplaced}) {
    SCOPED_TRACE(name(how));
    Scratch dir;
    const std::string path = dir.file("PAT.DAT");
    create_file(path, 5);
    Peer a, b;
    ASSERT_EQ(a.cmd("open 0 " + path + " IO manual"), "00");
    ASSERT_EQ(status_of(a.cmd("read 0 K0000001 lock")), "00");
    touch(path + "-hint", how, "");
    ASSERT_EQ(b.cmd("open 0 " + path + " IO manual"), "00");
    EXPECT_EQ(status_of(b.cmd("read 0 K0000001 lock")), "9/075");
    EXPECT_EQ(b.cmd("rewrite 0 K0000001 A001 lost"), "9/068");
    EXPECT_EQ(b.cmd("delete 0 K0000001"), "9/068");
    EXPECT_EQ(status_of(b.cmd("read 0 K0000001")), "9/068");
    // Records nobody holds are read and changed as ever.
    EXPECT_EQ(status_of(b.cmd("read 0 K0000002")), "00");
    EXPECT_EQ(b.cmd("rewrite 0 K0000002 A001 b"), "02");
    EXPECT_EQ(a.cmd("close 0"), "00");
    EXPECT_EQ(b.cmd("close 0"), "00");
    // Nobody has the file open: the hint is made afresh and used again.
    Peer c;
    ASSERT_EQ(c.cmd("open 0 " + path + " IO manual"), "00");
    EXPECT_EQ(status_of(c.cmd("read 0 K0000001 lock")), "00");
    EXPECT_EQ(c.cmd("close 0"), "00");
    Dump d = dump_file(path);
    EXPECT_EQ(d.faults, 0);
    EXPECT_NE(d.records["K0000001"].find("fff"), std::string::npos);
  }
}

// A link planted in the hint's place is refused, whoever has the file open;
// a data file that is a link is used where the link points (operators put
// files elsewhere on purpose), its companions beside the link.
TEST(BadDays, LinksAmongTheCompanionsAndTheDataFile) {
  Scratch dir;
  const std::string path = dir.file("PAT.DAT");
  create_file(path, 3);
  fs::remove(path + "-hint");
  fs::create_symlink(dir.file("elsewhere"), path + "-hint");
  Peer p;
  EXPECT_EQ(p.cmd("open 0 " + path + " I manual"), "9/077");
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
  fs::remove(path + "-hint");

  fs::create_directory(dir.file("linked"));
  const std::string link = dir.file("linked/PAT.DAT");
  fs::create_symlink(path, link);
  ASSERT_EQ(p.cmd("open 0 " + link + " IO manual"), "00");
  EXPECT_EQ(status_of(p.cmd("read 0 K0000002")), "00");
  EXPECT_EQ(p.cmd("write 0 L0000001 A001 via-link"), "02");
  EXPECT_EQ(p.cmd("close 0"), "00");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(link + "-lock"));
  EXPECT_EQ(dump_file(path).count, 4);
}

// ------------------------------------------------------------ long runs

// A long-running process lets go of each file with its last close: under a
// limit of 256 descriptors it creates, uses, closes and removes files far
// more often than it could keep them, and ends with the descriptors it
// began with.
TEST(BadDays, ALongRunningProcessKeepsNothingOfClosedFiles) {
  Scratch dir;
  // Without syncs: 300 creations each waiting for the disk would outlast a
  // reply's time limit on a busy machine, and durability is not the point.
  Peer p({}, {"KALVOIO_SYNC=off"});
  ASSERT_EQ(p.cmd("nofile 256"), "00");
  const std::string before = p.cmd("fds");
  EXPECT_EQ(p.cmd("cycle " + dir.file("T.DAT") + " 300"), "00");
  EXPECT_EQ(p.cmd("fds"), before);
  // A file still open keeps its storage; two opens share it.
  const std::string path = dir.file("KEEP.DAT");
  create_file(path, 2);
  ASSERT_EQ(p.cmd("open 0 " + path + " IO manual"), "00");
  ASSERT_EQ(p.cmd("open 1 " + path + " I manual"), "00");
  EXPECT_EQ(p.cmd("close 0"), "00");
  EXPECT_EQ(status_of(p.cmd("read 1 K0000001")), "00");
  EXPECT_EQ(p.cmd("close 1"), "00");
  EXPECT_EQ(p.cmd("fds"), before);
}

// ------------------------------------------------------------ read-only

// On read-only media (an archive, a backup being verified) a file opens for
// input, with or without its companions, and for nothing else.
TEST(BadDays, ReadOnlyMediaOpenForInputOnly) {
  Tmpfs disk("8m");
  REQUIRE_MOUNT(disk);
  const std::string with = disk.file("WITH.DAT"), bare = disk.file("BARE.DAT");
  create_file(with, 50);
  create_file(bare, 50);
  fs::remove(bare + "-lock");
  fs::remove(bare + "-hint");
  ASSERT_TRUE(disk.remount_read_only());
  for (const std::string& path : {with, bare}) {
    SCOPED_TRACE(path);
    Peer p;
    ASSERT_EQ(p.cmd("open 0 " + path + " I manual"), "00");
    EXPECT_EQ(p.cmd("count 0"), "00 50");
    EXPECT_EQ(p.cmd("readall 0 K 50 A001"), "00");
    EXPECT_EQ(p.cmd("start 0 K0000040"), "00");
    EXPECT_EQ(status_of(p.cmd("next 0")), "00");
    EXPECT_EQ(p.cmd("open 1 " + path + " I none"), "00");
    EXPECT_EQ(p.cmd("close 1"), "00");
    EXPECT_EQ(p.cmd("close 0"), "00");
    EXPECT_EQ(p.cmd("open 0 " + path + " IO manual"), "37");
    EXPECT_EQ(p.cmd("open 0 " + path + " O manual"), "37");
  }
  EXPECT_FALSE(fs::exists(bare + "-lock"));
}

}  // namespace
}  // namespace kalvoio::mp
