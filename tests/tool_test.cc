// Tests of the kalvoio command (tool_fixture.h) that move whole files:
//
//   copy     CopyTest: between storages, the orders among duplicates kept,
//            sources in use, signals, occupied destinations
//   remove   RemoveTest: each kind of file, files in use, races with opens
//            and writers, the question on a terminal
//   backups  BackupOnAServer: backup, verify and restore on a server, open
//            files and consistency, failures part way, writers meanwhile
//
// The other suites of the command are in tool_usage_test.cc,
// tool_files_test.cc and tool_lock_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lmdb/layout.h"
#include "tests/storage_under_test.h"
#include "tests/tool_fixture.h"

namespace kalvoio::tool_test {
namespace {

namespace layout = kalvoio::engine::layout;

// ------------------------------------------------------------------ copy

// An indexed file whose duplicates of two keys come in the order of
// writing, not of the prime key: key 1 (the names) and key 3 (two bytes of
// the text, one value in every record).
const char kTwoDups[] =
    "--record-length 40 --key 0:10 --key 10:10:dup --key 20:8 --key 30:2:dup";

// The records of `written` in the order of key 1 (by name, then as
// written) and of key 3 (one value: as written).
std::string in_key1_order(std::vector<int> written) {
  std::stable_sort(written.begin(), written.end(), [](int a, int b) {
    return std::strcmp(kNames[a % 5], kNames[b % 5]) < 0;
  });
  return records_of(written);
}

class CopyTest : public ToolTest {
 protected:
  // {D}/DIR/A.DAT on `storage`, loaded with the ids 0..299 in a scrambled
  // order, and two record-sequential files beside it (on the local disk
  // only, where they are plain files).
  void make_source(const std::string& dir, const std::string& storage) {
    fs::create_directories(path(dir));
    kalvoio::storage_test::make_directory_on_storage(
        std::filesystem::path(path(dir)).string());
    std::string a = "{D}/" + dir + "/A.DAT";
    ASSERT_EQ(kv("create " + a + " " + kTwoDups + " --storage " + storage).exit,
              0);
    spit(path("in"), records_of(written_));
    Result r = kv("load " + a + " {D}/in --storage " + storage);
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::remove(path("in"));
    customer_ = std::string(1120, 'C') + std::string(1120, 'D');
    log_ = records_of({7, 3, 5});
    if (storage == "lmdb") {
      spit(path(dir + "/CUSTOMER.DAT"), customer_);
      spit(path(dir + "/LOG.SEQ"), log_);
    }
  }

  // The records of the file in the order of key k.
  std::string unloaded(const std::string& file, int k,
                       const std::string& storage) {
    Result r = kv("unload {D}/" + file + " {D}/out --key " + std::to_string(k) +
                  " --storage " + storage);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::string s = slurp(path("out"));
    fs::remove(path("out"));
    return s;
  }

  std::vector<int> written_ = scrambled(300);
  std::string customer_, log_;
};

// From the local disk to the server and back: every file, every record,
// the duplicates of both keys in the order they were written.
TEST_F(CopyTest, RoundTripOnAServerKeepsEveryOrder) {
  if (kalvoio::storage_test::on_local_disk())
    GTEST_SKIP() << "needs the server of the PostgreSQL run";
  make_source("src", "lmdb");
  std::vector<int> by_id(300);
  for (int i = 0; i < 300; ++i) by_id[i] = i;
  const std::string key1 = in_key1_order(written_);
  ASSERT_EQ(unloaded("src/A.DAT", 1, "lmdb"), key1);
  ASSERT_EQ(unloaded("src/A.DAT", 3, "lmdb"), records_of(written_));

  // To the server (the run's storage), then back to the local disk.
  Result r =
      kv("copy {D}/src {D}/pg --from-storage lmdb --sequential LOG.SEQ:40");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "copied 3 files (305 records) from")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "300 records with their identities and places, read back "
                  "and checked (4 keys)"))
      << r.out;
  EXPECT_FALSE(fs::exists(path("pg")));  // nothing on the local disk
  r = kv("copy {D}/pg {D}/back --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "copied 3 files (305 records)")) << r.out;

  for (const char* f : {"pg/A.DAT", "back/A.DAT"}) {
    SCOPED_TRACE(f);
    const std::string st =
        f[0] == 'p' ? std::string(std::getenv("KALVOIO_STORAGE")) : "lmdb";
    EXPECT_EQ(unloaded(f, 0, st), records_of(by_id));
    EXPECT_EQ(unloaded(f, 1, st), key1);
    EXPECT_EQ(unloaded(f, 2, st), records_of(by_id));
    EXPECT_EQ(unloaded(f, 3, st), records_of(written_));
  }
  r = kv("info {D}/back/A.DAT --storage lmdb");
  EXPECT_TRUE(has(r.out,
                  "  key 3:         offset 30, length 2 (positions "
                  "31-32), duplicates\n"))
      << r.out;
  EXPECT_EQ(slurp(path("back/CUSTOMER.DAT")), customer_);
  EXPECT_EQ(slurp(path("back/LOG.SEQ")), log_);
  EXPECT_EQ(kv("check {D}/back/A.DAT --storage lmdb").exit, 0);

  // A second copy into the same place is refused and changes nothing.
  r = kv("copy {D}/src {D}/pg --from-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("pg/A.DAT") + " is there already")) << r.err;
  EXPECT_EQ(unloaded("pg/A.DAT", 3, std::getenv("KALVOIO_STORAGE")),
            records_of(written_));
}

// Records written in prime-key order, then a few rewritten with a new
// value of key 1, which gives them new places in key 1 alone: key 3 (one
// value) keeps the prime key's order, key 1 has the moved records last
// among the JONESes. No single order of writing gives both, and only the
// JONESes need putting in order; the copy keeps both orders (through the
// server and back on its run, on the local disk on the other).
TEST_F(CopyTest, KeepsOrdersThatNoOrderOfWritingGives) {
  for (int i = 0; i < 300; ++i) written_[i] = i;
  make_source("src", "lmdb");
  const std::vector<int> moved = {250, 5, 100, 35, 200};  // SMITHs
  std::vector<std::string> args = {path("src/A.DAT"), "10", "JONES     "};
  for (int id : moved) args.push_back(record(id).substr(0, 10));
  {
    Background rw(TOOL_REWRITER, args, {"KALVOIO_STORAGE=lmdb"});
    EXPECT_EQ(rw.line(), "rewrote 5");
    EXPECT_EQ(rw.wait(), 0);
  }
  auto is_moved = [&](int id) {
    return std::find(moved.begin(), moved.end(), id) != moved.end();
  };
  auto rec = [&](int id) {
    return is_moved(id) ? record(id, "JONES", "rec " + std::to_string(id))
                        : record(id);
  };
  // Key 3: as written. Key 1: by name, as written, the moved ones last
  // among the JONESes in the order of their rewrites.
  std::string key1, key3;
  for (int id : written_) key3 += rec(id);
  for (const char* name : {"BROWN", "JONES", "SMITH", "TAYLOR", "WILSON"}) {
    for (int id : written_)
      if (!is_moved(id) && std::strcmp(kNames[id % 5], name) == 0)
        key1 += rec(id);
    if (std::strcmp(name, "JONES") == 0)
      for (int id : moved) key1 += rec(id);
  }
  ASSERT_EQ(unloaded("src/A.DAT", 1, "lmdb"), key1);
  ASSERT_EQ(unloaded("src/A.DAT", 3, "lmdb"), key3);

  // Every record with its identity and places: nothing is rewritten.
  const char kRewrites[] =
      "300 records with their identities and places, read back and checked";
  std::string copy = "dst/A.DAT";
  if (kalvoio::storage_test::on_local_disk()) {
    Result r = kv("copy {D}/src {D}/dst");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
  } else {
    Result r = kv("copy {D}/src {D}/pg --from-storage lmdb");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
    r = kv("copy {D}/pg {D}/dst --to-storage lmdb");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
  }
  EXPECT_EQ(unloaded(copy, 1, "lmdb"), key1);
  EXPECT_EQ(unloaded(copy, 3, "lmdb"), key3);
  EXPECT_EQ(unloaded(copy, 0, "lmdb"), unloaded("src/A.DAT", 0, "lmdb"));
}

// A source file that a program has open for writing stops the copy
// before anything is made; once it is closed the copy goes through.
TEST_F(CopyTest, RefusedWhileASourceIsOpenForWriting) {
  const std::string run = kalvoio::storage_test::on_local_disk()
                              ? "lmdb"
                              : std::string(std::getenv("KALVOIO_STORAGE"));
  make_source("src", run);
  {
    Background writer(KALVOIO_TOOL, {"lock", path("src/A.DAT"), "P000000007"});
    ASSERT_EQ(writer.line(), "locked");
    Result r = kv("copy {D}/src {D}/dst --to-storage lmdb");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("src/A.DAT") + " is open for writing"))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was copied")) << r.err;
    EXPECT_FALSE(fs::exists(path("dst")));
  }
  Result r = kv("copy {D}/src {D}/dst --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(unloaded("dst/A.DAT", 1, "lmdb"), in_key1_order(written_));
}

// Ctrl-C or kill in the middle of a copy ends it as a failure does: what it
// made is removed again (on the server on its run).
TEST_F(CopyTest, ASignalStopsItAndWhatItMadeGoes) {
  fs::create_directories(path("src"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("src")).string());
  ASSERT_EQ(
      kv("create {D}/src/A.DAT " + std::string(kDef) + " --storage lmdb").exit,
      0);
  // Enough records for the copy to take a while after it has made its
  // file; the signal comes as soon as the file is there (on this disk in
  // the copy's work directory, on a server marked incomplete).
  spit(path("in"), records_of(scrambled(200000)));
  ASSERT_EQ(kv("load {D}/src/A.DAT {D}/in --storage lmdb").exit, 0);
  Background copy(KALVOIO_TOOL,
                  {"copy", path("src"), path("dst"), "--from-storage", "lmdb"});
  const bool local = kalvoio::storage_test::on_local_disk();
  auto made = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path("dst"), ec))
      if (fs::exists(e.path() / "A.DAT")) return true;
    return false;
  };
  for (int i = 0; i < 20000; ++i) {
    if (local) {
      if (made()) break;
    } else if (kv("who {D}/dst/A.DAT").exit == 0) {  // (it opens nothing)
      break;
    }
    ::usleep(1000);
  }
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait(), 1);
  Result r = kv("info {D}/dst/A.DAT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "does not exist (35)")) << r.err;
  if (kalvoio::storage_test::on_local_disk()) {
    EXPECT_FALSE(fs::exists(path("dst")));
  }
}

// A destination that holds a file of a name to be copied is refused
// untouched; a copy that fails part-way removes the files it made.
TEST_F(CopyTest, OccupiedDestinationRefusedAndAFailureCleansUp) {
  make_source("src", "lmdb");
  fs::create_directories(path("dst"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("dst")).string());
  ASSERT_EQ(kv("create {D}/dst/A.DAT --record-length 8 --key 0:8 "
               "--storage lmdb")
                .exit,
            0);
  const std::string before = slurp(path("dst/A.DAT"));
  Result r = kv("copy {D}/src {D}/dst --from-storage lmdb --to-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("dst/A.DAT") + " is there already")) << r.err;
  EXPECT_EQ(slurp(path("dst/A.DAT")), before);

  // CUSTOMER.DAT comes after A.DAT, and cannot be made: a directory has
  // its name.
  fs::create_directories(path("dst2/CUSTOMER.DAT"));
  r = kv("copy {D}/src {D}/dst2 --from-storage lmdb --to-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("dst2/CUSTOMER.DAT"))) << r.err;
  EXPECT_TRUE(has(r.err, "(1 file) is removed again")) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path("dst2")))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"CUSTOMER.DAT"});

  // A record-sequential file whose length is not a whole number of its
  // records stops the copy too.
  spit(path("src/LOG.SEQ"), log_ + "x");
  r =
      kv("copy {D}/src {D}/dst3 --from-storage lmdb --to-storage lmdb "
         "--sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "not a whole number of 40-byte records")) << r.err;
  EXPECT_FALSE(fs::exists(path("dst3")));
}

// ------------------------------------------------------------------ remove

class RemoveTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    run_ = kalvoio::storage_test::on_local_disk()
               ? "lmdb"
               : std::string(std::getenv("KALVOIO_STORAGE"));
  }
  // The files of make_source() copied into {D}/T on the run's storage.
  void make_target() {
    Result r =
        kv("copy {D}/src {D}/T --from-storage lmdb --sequential LOG.SEQ:40");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, "copied 3 files (305 records)")) << r.out;
  }
  std::string removed(const std::string& name, const std::string& records) {
    return "removed " + path(name) + " (" + records + ")\n";
  }
  // Runs kalvoio with standard input on a terminal where `typed` was typed.
  Result on_terminal(const std::string& command, const std::string& typed) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no terminal: " << std::strerror(errno);
      if (master >= 0) ::close(master);
      return {};
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0) << std::strerror(errno);
    EXPECT_EQ(::write(master, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    Result r = kv(command, {}, slave);
    ::close(slave);
    ::close(master);
    return r;
  }
  std::string run_;
};

// Every kind of data file goes with what the storage keeps beside it; a
// later open finds no file, a missing one among them is reported and the
// others go all the same, and a copy into the directory makes the files
// again.
TEST_F(RemoveTest, RemovesEachKindOfFileAndACopyCanMakeThemAgain) {
  make_source("src", "lmdb");
  make_target();
  const std::string seq = " --sequential LOG.SEQ:40";
  Result r =
      kv("remove {D}/T/A.DAT {D}/T/CUSTOMER.DAT {D}/T/LOG.SEQ --force" + seq);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/A.DAT", "300 records") +
                       removed("T/CUSTOMER.DAT", "2 records") +
                       removed("T/LOG.SEQ", "3 records"));
  EXPECT_EQ(r.err, "");
  for (const char* c :
       {"info {D}/T/A.DAT", "dump {D}/T/A.DAT", "remove {D}/T/A.DAT --force",
        "remove {D}/T/LOG.SEQ --force --sequential "
        "LOG.SEQ:40"}) {
    SCOPED_TRACE(c);
    r = kv(c);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "does not exist (35)")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (run_ == "lmdb") {
    // Nothing of them is left, companions included.
    EXPECT_TRUE(fs::is_empty(path("T"))) << ::testing::PrintToString(
        std::vector<fs::path>(fs::directory_iterator(path("T")), {}));
  }

  make_target();
  EXPECT_EQ(unloaded("T/A.DAT", 1, run_), in_key1_order(written_));
  EXPECT_EQ(kv("check {D}/T/A.DAT").exit, 0);

  // A missing file is reported; the files before and after it go.
  r = kv("remove {D}/T/LOG.SEQ {D}/T/NONE.DAT {D}/T/A.DAT --force" + seq);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, removed("T/LOG.SEQ", "3 records") +
                       removed("T/A.DAT", "300 records"));
  EXPECT_TRUE(has(r.err, path("T/NONE.DAT") + ": the file does not exist (35)"))
      << r.err;
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  // The file not named is there, whole.
  r = kv("remove {D}/T/CUSTOMER.DAT --force");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/CUSTOMER.DAT", "2 records"));
}

// On the local disk a plain file is removed only as a record-sequential
// file known by name: anything else stays as it is.
TEST_F(RemoveTest, LeavesAPlainFileThatIsNotKnownAsADataFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  fs::create_directories(path("T"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("T")).string());
  spit(path("T/NOTES.TXT"), "not records\n");
  spit(path("T/LOG.SEQ"), records_of({1, 2}));
  fs::create_directories(path("T/SUB"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("T/SUB")).string());
  const std::vector<std::string> before = {"LOG.SEQ", "NOTES.TXT", "SUB"};
  Result r = kv("remove {D}/T/NOTES.TXT {D}/T/LOG.SEQ {D}/T/SUB --force");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 3u) << r.err;
  EXPECT_TRUE(has(r.err, path("T/NOTES.TXT") + ": not an indexed file"))
      << r.err;
  EXPECT_TRUE(has(r.err, "--sequential NAME:LENGTH")) << r.err;
  EXPECT_TRUE(has(r.err, path("T/SUB") + ": ")) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path("T")))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, before);
  EXPECT_EQ(slurp(path("T/NOTES.TXT")), "not records\n");
  r = kv("remove {D}/T/LOG.SEQ --force --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/LOG.SEQ", "2 records"));
  EXPECT_FALSE(fs::exists(path("T/LOG.SEQ")));
}

// A file that another program has open is refused and stays whole; once
// that program has closed it (though it runs on) the file goes.
TEST_F(RemoveTest, RefusesAFileAnotherProgramHasOpen) {
  make_file("A.DAT", records_of({1, 2, 3}));
  make_file("B.DAT", records_of({4}));
  {
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("remove {D}/A.DAT {D}/B.DAT --force");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("A.DAT") + " is open in another program "
                                           "(9/065): it stays"))
        << r.err;
    EXPECT_EQ(r.out, removed("B.DAT", "1 record"));
    // The program that has it goes on with it.
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000003").out,
              as_lines(records_of({3})));
  }
  EXPECT_EQ(kv("dump {D}/A.DAT").out, as_lines(records_of({1, 2, 3})));
  EXPECT_EQ(kv("check {D}/A.DAT").exit, 0);
  {
    Background holder(TOOL_HOLDER, {path("A.DAT")});
    ASSERT_EQ(holder.line(), "closed");
    Result r = kv("remove {D}/A.DAT --force");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, removed("A.DAT", "3 records"));
  }
  EXPECT_EQ(kv("info {D}/A.DAT").exit, 1);
}

// An open that came by the file before the remove and gets its sharing
// only after it finds the name gone and the file with it: it never goes on
// with the removed file, whose writes nobody would ever see.
TEST_F(RemoveTest, AnOpenOvertakenByTheRemoveFindsNoFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();  // the stop is in the local disk's lock
  make_file("A.DAT", records_of({1, 2, 3}));
  Background racer(TOOL_OPEN_RACER, {path("A.DAT"), record(9)});
  ASSERT_EQ(racer.line(), "at the lock");
  Result r = kv("remove {D}/A.DAT --force");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("A.DAT", "3 records"));
  racer.close_stdin();
  EXPECT_EQ(racer.line(), "open 35");
  EXPECT_EQ(racer.line(), "");
  EXPECT_EQ(racer.wait(), 0);
  EXPECT_FALSE(fs::exists(path("A.DAT")));
}

// A writer of a record-sequential file that came by its lock file before
// the remove makes the file anew with a lock file that every later open
// finds: the next writer is refused while it writes.
TEST_F(RemoveTest, AWriterOvertakenByTheRemoveKeepsOthersOutOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  spit(path("LOG.SEQ"), records_of({1, 2}));
  Background first(TOOL_OPEN_RACER, {path("LOG.SEQ"), record(9), "40"});
  ASSERT_EQ(first.line(), "at the lock");
  Result r = kv("remove {D}/LOG.SEQ --force --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("LOG.SEQ", "2 records"));
  first.say("go\n");
  EXPECT_EQ(first.line(), "open 00");
  {
    Background second(TOOL_OPEN_RACER, {path("LOG.SEQ"), record(8), "40"});
    ASSERT_EQ(second.line(), "at the lock");
    second.close_stdin();
    EXPECT_EQ(second.line(), "open 9/065");
    EXPECT_EQ(second.wait(), 0);
  }
  first.close_stdin();
  EXPECT_EQ(first.line(), "write 00");
  EXPECT_EQ(first.line(), "close 00");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(slurp(path("LOG.SEQ")), record(9));
}

// On the local disk the names go while the file is held alone, so that no
// open can come in between its last look and the removal.
TEST_F(RemoveTest, TheNameGoesWhileTheFileIsHeldAloneOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  make_file("A.DAT", records_of({1, 2, 3}));
  spit(path("LOG.SEQ"), records_of({1, 2}));
  struct Case {
    const char* file;
    const char* lock_file;  // where its sharing locks live
  };
  for (const Case& c :
       {Case{"A.DAT", "A.DAT"}, Case{"LOG.SEQ", "LOG.SEQ-lock"}}) {
    SCOPED_TRACE(c.file);
    Result r = run({TOOL_REMOVE_WATCHER, path(c.file), path(c.lock_file)});
    EXPECT_EQ(r.out, "unlink held\nremove 00\n") << r.err;
    EXPECT_FALSE(fs::exists(path(c.file)));
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << ::testing::PrintToString(listing());
}

// Without --force each file is asked for on a terminal (anything but yes
// keeps it), and nothing is removed when no terminal is there to ask.
TEST_F(RemoveTest, AsksOnATerminalAndRefusesWithoutOne) {
  make_file("A.DAT", records_of({1, 2, 3}));
  make_file("B.DAT", records_of({4}));
  Result r = kv("remove {D}/A.DAT {D}/B.DAT");
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(has(r.err, "not a terminal")) << r.err;
  EXPECT_TRUE(has(r.err, "--force")) << r.err;
  EXPECT_EQ(r.out, "");

  r = on_terminal("remove {D}/A.DAT {D}/B.DAT", "n\ny\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "remove " + path("A.DAT") + " (3 records)? [y/N]"))
      << r.err;
  EXPECT_TRUE(has(r.err, "remove " + path("B.DAT") + " (1 record)? [y/N]"))
      << r.err;
  EXPECT_TRUE(has(r.err, path("A.DAT") + " kept")) << r.err;
  EXPECT_EQ(r.out, removed("B.DAT", "1 record"));
  EXPECT_EQ(kv("info {D}/B.DAT").exit, 1);

  struct Case {
    const char* typed;
    bool removes;
  };
  for (const Case& c :
       {Case{"\n", false}, Case{"no\n", false}, Case{"  Y\n", true}}) {
    SCOPED_TRACE(c.typed);
    r = on_terminal("remove {D}/A.DAT", c.typed);
    EXPECT_EQ(r.exit, c.removes ? 0 : 1);
    EXPECT_EQ(r.out, c.removes ? removed("A.DAT", "3 records") : "");
    EXPECT_EQ(kv("dump {D}/A.DAT").out,
              c.removes ? "" : as_lines(records_of({1, 2, 3})));
  }
}

// ------------------------------------------------------------------ backups
// of a server's directory

class BackupOnAServer : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    if (kalvoio::storage_test::on_local_disk())
      GTEST_SKIP() << "needs the server of the PostgreSQL run";
    uri_ = std::getenv("KALVOIO_STORAGE");
    // The practice's files on the server, by way of a copy.
    make_source("src", "lmdb");
    Result r =
        kv("copy {D}/src {D}/pg --from-storage lmdb --sequential LOG.SEQ:40");
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  // The server file's records in the order of every key.
  std::vector<std::string> every_order(const std::string& file,
                                       const std::string& storage) {
    std::vector<std::string> v;
    for (int k = 0; k < 4; ++k) v.push_back(unloaded(file, k, storage));
    return v;
  }
  // Runs a script on the test server with psql, the file's composed path
  // as the variable p.
  void psql(const std::string& file, const std::string& script) {
    spit(path("script.sql"), script);
    Result r = run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-v",
                    "p=" + path(file), "-d", uri_, "-f", path("script.sql")});
    EXPECT_EQ(r.exit, 0) << r.err;
    fs::remove(path("script.sql"));
  }
  std::string uri_;
};

// Server -> backup on the local disk -> verify -> the server's file
// changed -> restore: the server's file is the backup's again, record by
// record in the order of every key (duplicates included), and a file the
// backup does not hold stays.
TEST_F(BackupOnAServer, BackupVerifyAndRestoreRoundTrip) {
  Result r = kv("verify {D}/pg");
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, path("pg") + ": sound (3 files)")) << r.out;
  r = kv("verify {D}/pg --format json");
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(has(r.out,
                  "{\"name\":\"A.DAT\",\"kind\":\"indexed\","
                  "\"record_length\":40,\"keys\":4,\"records\":300"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "{\"name\":\"LOG.SEQ\",\"kind\":\"sequential\","
                  "\"record_length\":40,\"keys\":0,\"records\":3"))
      << r.out;

  const std::vector<std::string> orders = every_order("pg/A.DAT", uri_);
  ASSERT_EQ(orders[1], in_key1_order(written_));
  r = kv("backup {D}/pg {D}/bk");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "backed up 3 files of " + path("pg"))) << r.out;
  // A set of local files, like any backup: nothing else left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path("bk")))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"A.DAT", "CUSTOMER.DAT", "LOG.SEQ"}));
  EXPECT_EQ(every_order("bk/A.DAT", "lmdb"), orders);
  EXPECT_EQ(slurp(path("bk/LOG.SEQ")), log_);
  r = kv("verify {D}/bk --storage lmdb --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sound (3 files)")) << r.out;

  // The server's file changed: five SMITHs become JONESes (new places
  // among the JONESes), and a file the backup does not hold.
  {
    Background rw(TOOL_REWRITER,
                  {path("pg/A.DAT"), "10", "JONES     ", "P000000250",
                   "P000000005", "P000000100", "P000000035", "P000000200"});
    EXPECT_EQ(rw.line(), "rewrote 5");
    EXPECT_EQ(rw.wait(), 0);
  }
  ASSERT_NE(unloaded("pg/A.DAT", 1, uri_), orders[1]);
  ASSERT_EQ(kv("create {D}/pg/B.DAT --record-length 8 --key 0:8").exit, 0);

  // LOG.SEQ is a plain file of the backup until its record length is
  // named: left alone, and said so.
  r = kv("restore {D}/bk {D}/pg");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "LOG.SEQ          not copied: not a data file"))
      << r.out;
  r = kv("restore {D}/bk {D}/pg --sequential LOG.SEQ:40");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "restored 3 files of " + path("bk"))) << r.out;
  EXPECT_EQ(every_order("pg/A.DAT", uri_), orders);
  EXPECT_EQ(kv("info {D}/pg/B.DAT").exit, 0);
  r = kv("copy {D}/pg {D}/back --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(slurp(path("back/LOG.SEQ")), log_);
  EXPECT_EQ(slurp(path("back/CUSTOMER.DAT")), customer_);
}

// A backup reads each file from a snapshot of its own, so a program that
// has a file open for writing does not stop it (a copy it does); a
// restore is refused, changing nothing, while a program has a file it
// would replace open; --consistent is refused on a server, naming the
// server's own tool.
TEST_F(BackupOnAServer, OpenFilesAndConsistency) {
  Result r = kv("backup {D}/pg {D}/bk");
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string key1 = unloaded("pg/A.DAT", 1, uri_);
  {
    Background writer(KALVOIO_TOOL, {"lock", path("pg/A.DAT"), "P000000007"});
    ASSERT_EQ(writer.line(), "locked");
    r = kv("backup {D}/pg {D}/bk");
    EXPECT_EQ(r.exit, 0) << r.err;
    r = kv("copy {D}/pg {D}/dst --to-storage lmdb");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "is open for writing")) << r.err;

    r = kv("restore {D}/bk {D}/pg");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("pg/A.DAT") + " is open in another program"))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was changed")) << r.err;
  }
  EXPECT_EQ(unloaded("pg/A.DAT", 1, uri_), key1);
  r = kv("restore {D}/bk {D}/pg");
  EXPECT_EQ(r.exit, 0) << r.err;

  r = kv("backup {D}/pg {D}/bk2 --consistent");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "pg_dump")) << r.err;
  EXPECT_FALSE(fs::exists(path("bk2")));
}

// A restore that fails part-way says what it left: the files before the
// failing one restored, the failing one (here a sound file of the local
// disk whose places have grown beyond the 40 bits the server numbers them
// in: its import is refused whole) and those after it as they were.
TEST_F(BackupOnAServer, ARestoreThatFailsPartWaySaysWhatItLeft) {
  ASSERT_EQ(kv("backup {D}/pg {D}/bk").exit, 0);
  ASSERT_EQ(
      kv("create {D}/bk/B.DAT " + std::string(kDef) + " --storage lmdb").exit,
      0);
  spit(path("in"), records_of(written_));
  ASSERT_EQ(kv("load {D}/bk/B.DAT {D}/in --storage lmdb").exit, 0);
  {  // The file's sequence far on, then one record given a place from it.
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, layout::kMaxDatabases);
    ASSERT_EQ(mdb_env_open(env, path("bk/B.DAT").c_str(), MDB_NOSUBDIR, 0644),
              0);
    MDB_txn* txn;
    MDB_dbi meta;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, layout::kMetaDb, 0, &meta), 0);
    uint64_t far = uint64_t{1} << 41;
    MDB_val k{layout::kMetaSeqKeyLength,
              const_cast<char*>(layout::kMetaSeqKey)};
    MDB_val v{8, &far};
    ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
    Background rw(TOOL_REWRITER,
                  {path("bk/B.DAT"), "10", "JONES     ", "P000000007"},
                  {"KALVOIO_STORAGE=lmdb"});
    EXPECT_EQ(rw.line(), "rewrote 1");
    EXPECT_EQ(rw.wait(), 0);
  }
  ASSERT_EQ(kv("verify {D}/bk --storage lmdb").exit, 0);
  {
    Background rw(TOOL_REWRITER,
                  {path("pg/A.DAT"), "10", "JONES     ", "P000000250"});
    EXPECT_EQ(rw.line(), "rewrote 1");
    EXPECT_EQ(rw.wait(), 0);
  }
  const std::string changed = unloaded("pg/A.DAT", 0, uri_);
  Result r = kv("restore {D}/bk {D}/pg");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("pg/B.DAT") + ": write: ")) << r.err;
  EXPECT_TRUE(has(r.err, "beyond what that storage numbers")) << r.err;
  EXPECT_TRUE(has(r.err, "; 1 file restored, " + path("pg/B.DAT") +
                             " left incomplete, the others as they were"))
      << r.err;
  EXPECT_EQ(unloaded("pg/A.DAT", 0, uri_), unloaded("bk/A.DAT", 0, "lmdb"));
  EXPECT_NE(unloaded("pg/A.DAT", 0, uri_), changed);
  // B.DAT is no file of the practice until a restore puts it back whole.
  r = kv("info {D}/pg/B.DAT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "incomplete")) << r.err;
}

// A record whose alternate key entry does not hold the record's value (made
// with SQL, as a fault of the server's tables would be) makes verify fail,
// and a backup refuses to put such a copy in place.
TEST_F(BackupOnAServer, VerifyFindsAFaultOfTheServersTables) {
  ASSERT_EQ(kv("backup {D}/pg {D}/bk").exit, 0);
  const std::string before = slurp(path("bk/A.DAT"));
  // Key 2 (unique, 8 bytes at 20) of one record: another value.
  psql("pg/A.DAT",
       "SELECT number AS n FROM kalvoio.catalog WHERE path = :'p' \\gset\n"
       "UPDATE kalvoio.f:n SET a2 = 'zzzzzzzz'::bytea "
       "WHERE k0 = 'P000000042'::bytea;\n");
  Result r = kv("verify {D}/pg");
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 2: record without its alternate key "
                  "entry"))
      << r.out;
  EXPECT_TRUE(has(r.out, "not sound (1 of 3 files have faults)")) << r.out;
  r = kv("verify {D}/pg --format json");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out, "\"sound\":false")) << r.out;
  // The backup finds the record that disagrees with its key entry.
  r = kv("backup {D}/pg {D}/bk");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "a record does not agree with its key entries"))
      << r.err;
  EXPECT_TRUE(has(r.err, "nothing in " + path("bk") + " was changed")) << r.err;
  EXPECT_EQ(slurp(path("bk/A.DAT")), before);
}

// Programs writing while the backup runs: the backup holds one committed
// state of the file, the one after some number of their changes and
// before the rest, never a mix. The changes are steps one after the other,
// each a program of its own, from before the backup starts until it ends:
// a load of a few new records in one transaction, or a rewrite of one
// record to the name MOVED (a new place among the MOVED duplicates). A
// backup that read its parts at different moments (its passes over the
// file, or one pass from one window of records to the next) would hold
// part of a load, a later step without an earlier one, or a count that
// disagrees with its records; the file is large enough for its reads to
// take many round trips while the steps go on.
TEST_F(BackupOnAServer, WritersMeanwhileGiveOneCommittedState) {
  // The even ids from 300 on, in prime-key order; the new records take the
  // odd ids among them in a scrambled order, so that every load's records
  // lie all over the file, as do the records moved.
  const int kBase = 2000, kPerLoad = 4, kMaxSteps = 1200;
  std::vector<int> base;
  for (int j = 0; j < kBase; ++j) base.push_back(300 + 2 * j);
  spit(path("in"), records_of(base));
  ASSERT_EQ(kv("load {D}/pg/A.DAT {D}/in").exit, 0);
  const uint64_t before = 300 + kBase;
  const std::vector<int> spread = scrambled(kBase);
  auto key = [](int id) { return record(id).substr(0, 10); };
  auto moved = [](int id) {
    return record(id, "MOVED", "rec " + std::to_string(id));
  };

  // Each step: the records it changes, as they were and as it leaves them
  // ("" for none).
  struct Step {
    std::vector<std::string> was, now;
  };
  std::vector<Step> steps;
  int loads = 0, rewrites = 0;
  auto take_step = [&]() {
    Step s;
    if (steps.size() % 2 == 0) {
      std::string in;
      for (int i = 0; i < kPerLoad; ++i) {
        const int n = loads * kPerLoad + i;
        s.was.push_back("");
        s.now.push_back(
            record(301 + 2 * spread[n], "NEW", "seq " + std::to_string(n)));
        in += s.now.back();
      }
      spit(path("step"), in);
      Result r =
          kv("load {D}/pg/A.DAT {D}/step --batch " + std::to_string(kPerLoad));
      EXPECT_EQ(r.exit, 0) << r.err;
      ++loads;
    } else {
      const int id = base[spread[kBase - 1 - rewrites]];
      s.was.push_back(record(id));
      s.now.push_back(moved(id));
      Result r =
          run({TOOL_REWRITER, path("pg/A.DAT"), "10", "MOVED     ", key(id)});
      EXPECT_EQ(r.out, "rewrote 1\n") << r.err;
      ++rewrites;
    }
    steps.push_back(s);
  };

  // A few steps before the backup starts, the others while it runs.
  for (int i = 0; i < 6; ++i) take_step();
  const size_t first = steps.size();
  int exit = -1;
  std::string out;
  {
    Background backup(KALVOIO_TOOL, {"backup", path("pg"), path("bk"),
                                     "--sequential", "LOG.SEQ:40"});
    while (!backup.ended(&exit) && steps.size() < kMaxSteps && !HasFailure())
      take_step();
    if (backup.pid() > 0) exit = backup.wait();
    for (std::string l; !(l = backup.line()).empty();) out += l + "\n";
  }
  ASSERT_EQ(exit, 0);
  EXPECT_TRUE(has(out, "backed up 3 files of " + path("pg"))) << out;
  Result r = kv("verify {D}/bk --storage lmdb --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sound (3 files)")) << r.out;

  // Where each step's records stand in the backup: 'y' all of them as the
  // step left them, 'n' all as they were before it, '?' otherwise.
  const std::string all = unloaded("bk/A.DAT", 0, "lmdb");
  std::map<std::string, std::string> held;
  for (size_t i = 0; i + 40 <= all.size(); i += 40)
    held[all.substr(i, 10)] = all.substr(i, 40);
  std::string seen;
  for (const Step& s : steps) {
    size_t now = 0, was = 0;
    for (size_t i = 0; i < s.now.size(); ++i) {
      auto it = held.find(s.now[i].substr(0, 10));
      const std::string r = it == held.end() ? "" : it->second;
      now += r == s.now[i];
      was += r == s.was[i];
    }
    seen += now == s.now.size() ? 'y' : was == s.was.size() ? 'n' : '?';
  }
  const size_t k = seen.find_first_not_of('y');
  ASSERT_NE(k, std::string::npos) << "every step is in the backup: " << seen;
  EXPECT_EQ(seen, std::string(k, 'y') + std::string(seen.size() - k, 'n'));
  // The backup began after the first steps and ended before the last.
  EXPECT_GE(k, first) << seen;
  EXPECT_LT(k, steps.size()) << seen;

  // Its count: that of the steps it holds, between the file's before the
  // program wrote and after.
  const uint64_t count = all.size() / 40;
  EXPECT_EQ(count, before + kPerLoad * ((k + 1) / 2));
  EXPECT_GE(count, before);
  const uint64_t after = before + kPerLoad * loads;
  EXPECT_LE(count, after);
  EXPECT_EQ(unloaded("pg/A.DAT", 0, uri_).size() / 40, after);
  // The moved records in the order of their rewrites among the MOVEDs.
  std::string moved_in_order;
  for (size_t i = 1; i < k; i += 2)
    moved_in_order += steps[i].now[0].substr(0, 10) + " ";
  std::string key1;
  const std::string by_name = unloaded("bk/A.DAT", 1, "lmdb");
  for (size_t i = 0; i + 40 <= by_name.size(); i += 40)
    if (by_name.compare(i + 10, 10, "MOVED     ") == 0)
      key1 += by_name.substr(i, 10) + " ";
  EXPECT_EQ(key1, moved_in_order);
}

}  // namespace
}  // namespace kalvoio::tool_test
