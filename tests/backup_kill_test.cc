// A copy, backup or restore killed with SIGKILL leaves nothing that looks
// complete: at each instant of its work (its pause points: before the
// first record, in the middle of the records, in the pass that reads the
// copy back and compares every key's order, at the last check) it has
// left either nothing of its run where the practice's files are, or files
// that every open, `info` and `verify` refuse as incomplete (9/081), which
// a new copy does not overwrite and `kalvoio remove` clears. On this
// disk's files the copy works in a hidden work directory that no listing
// takes for data files; on a server its files are marked incomplete in
// the catalog until their last check.
//
// The tool is stopped at the instant (KALVOIO_TEST_PAUSE, SIGSTOP), then
// killed while stopped: no timing decides where it dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/storage_under_test.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;

const char* const kNames[] = {"A.DAT", "B.DAT", "LOG.SEQ"};
constexpr int kRecords = 20000;

std::string record(int i) {
  char r[41];
  std::snprintf(r, sizeof r, "P%09dN%09dU%07dxxxxxxxxxxxx", i, i % 97, i);
  return std::string(r, 40);
}

using kalvoio::test_support::c_strings;
using kalvoio::test_support::has;
using kalvoio::test_support::slurp;
using kalvoio::test_support::spit;

struct Result {
  int exit = -1;
  std::string out, err;
};

// One instant of a run: the pause point and which time it is reached,
// and (a restore) how many files it leaves incomplete.
struct Instant {
  const char* point;
  const char* what;
  int incomplete = 0;
};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kalvoio-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kalvoio::storage_test::make_directory_on_storage(dir_);
    local_ = kalvoio::storage_test::on_local_disk();
    run_ = local_ ? "lmdb" : std::getenv("KALVOIO_STORAGE");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the tool with `args` (and KALVOIO_TEST_PAUSE=`pause` when one
  // is given), its output into files of the directory.
  pid_t start(const std::vector<std::string>& args, const char* pause) {
    std::vector<std::string> a = {KALVOIO_TOOL};
    a.insert(a.end(), args.begin(), args.end());
    // "KALVOIO_TEST_PAUSE" alone: ours is not passed on.
    std::vector<std::string> env = kalvoio::test_support::child_env(
        {pause ? std::string("KALVOIO_TEST_PAUSE=") + pause
               : std::string("KALVOIO_TEST_PAUSE")});
    std::vector<char*> argv = c_strings(a), envp = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, path(".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, path(".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  Result kv(const std::vector<std::string>& args) {
    Result r;
    pid_t pid = start(args, nullptr);
    if (pid < 0) return r;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(path(".out"));
    r.err = slurp(path(".err"));
    return r;
  }

  // Runs the tool until it stops at `pause`, then kills it. False (after
  // a failure) when it ended without coming there.
  bool kill_at(const std::vector<std::string>& args, const char* pause) {
    pid_t pid = start(args, pause);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) {
      ADD_FAILURE() << "the run ended before " << pause << ": "
                    << slurp(path(".err"));
      return false;
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }

  // make_source("src"), and on a server its copy "on" there: *data is
  // the directory of the storage under test.
  void make_source_on_storage(std::string* data) {
    make_source("src");
    *data = "src";
    if (!local_) {
      Result r = kv({"copy", path("src"), path("on"), "--from-storage", "lmdb",
                     "--sequential", "LOG.SEQ:40"});
      ASSERT_EQ(r.exit, 0) << r.err;
      *data = "on";
    }
  }

  // A data directory on the local disk: an indexed file with duplicates
  // big enough for several instants of records, a small one, a
  // record-sequential one.
  void make_source(const std::string& dir) {
    fs::create_directories(path(dir));
    std::string many, few, log;
    for (int i = 0; i < kRecords; ++i) many += record((i * 7919) % kRecords);
    for (int i = 0; i < 5; ++i) few += record(i);
    for (int i = 0; i < 9000; ++i) log += record(i);
    spit(path("in-a"), many);
    spit(path("in-b"), few);
    spit(path(dir + "/LOG.SEQ"), log);
    for (const char* f : {"A.DAT", "B.DAT"}) {
      Result r = kv({"create", path(dir + "/" + f), "--record-length", "40",
                     "--key", "0:10", "--key", "10:10:dup", "--key", "20:8",
                     "--storage", "lmdb"});
      ASSERT_EQ(r.exit, 0) << r.err;
    }
    ASSERT_EQ(
        kv({"load", path(dir + "/A.DAT"), path("in-a"), "--storage", "lmdb"})
            .exit,
        0);
    ASSERT_EQ(
        kv({"load", path(dir + "/B.DAT"), path("in-b"), "--storage", "lmdb"})
            .exit,
        0);
  }

  // What a run that was killed left in `dir` on `storage`: each file
  // either not there at all or refused by an open (dump), info and verify
  // as incomplete. The number of incomplete files.
  int expect_nothing_complete(const std::string& dir,
                              const std::string& storage, const char* when) {
    int incomplete = 0;
    for (const char* name : kNames) {
      const std::string p = path(dir + "/" + name);
      Result info = kv({"info", p, "--storage", storage});
      EXPECT_EQ(info.exit, 1) << when << ": " << p << ": " << info.out;
      const bool gone = has(info.err, "does not exist (35)");
      const bool marked = has(info.err, "incomplete") &&
                          has(info.err, "kalvoio remove") &&
                          has(info.err, "9/081");
      EXPECT_TRUE(gone || marked) << when << ": " << p << ": " << info.err;
      if (!marked) continue;
      ++incomplete;
      Result dump = kv({"dump", p, "--storage", storage});
      EXPECT_EQ(dump.exit, 1) << when << ": " << p;
      EXPECT_TRUE(has(dump.err, "9/081")) << when << ": " << dump.err;
    }
    Result v = kv({"verify", path(dir), "--storage", storage, "--sequential",
                   "LOG.SEQ:40"});
    EXPECT_EQ(v.exit, 1) << when << ": " << v.out;
    if (incomplete > 0) {
      EXPECT_TRUE(has(v.out, "incomplete")) << when << ": " << v.out;
    } else if (fs::exists(path(dir)) || !local_) {
      EXPECT_TRUE(has(v.out + v.err, "no data files"))
          << when << ": " << v.out << v.err;
    }
    return incomplete;
  }

  // Removes what a killed run left marked incomplete (kalvoio remove
  // clears it; an open then finds no file). On this disk the work
  // directory it left stays, for the next copy to clear.
  void clear(const std::string& dir, const std::string& storage) {
    for (const char* name : kNames) {
      const std::string p = path(dir + "/" + name);
      Result info = kv({"info", p, "--storage", storage});
      if (!has(info.err, "9/081")) continue;
      Result rm = kv({"remove", p, "--force", "--storage", storage});
      EXPECT_EQ(rm.exit, 0) << rm.err;
      EXPECT_TRUE(has(rm.out, "removed " + p + " (incomplete)")) << rm.out;
      EXPECT_TRUE(has(kv({"info", p, "--storage", storage}).err,
                      "does not exist (35)"));
    }
  }

  std::string dir_, run_;
  bool local_ = true;
};

// The instants of a copy, in the order it comes to them.
const Instant kCopyInstants[] = {
    {"copy-file:1", "before the first record"},
    {"copy-records:2", "in the middle of the records"},
    {"copy-order:1", "in the pass that compares every key's order"},
    {"copy-check:1", "at the last check of the first file"},
    {"copy-check:3", "at the last check of the last file"},
};

// A copy onto the storage under test, and one off it onto the local disk.
TEST_F(KillTest, ACopyKilledInEitherDirectionLeavesNothingThatLooksComplete) {
  make_source("src");
  if (!local_) {
    Result r = kv({"copy", path("src"), path("on"), "--from-storage", "lmdb",
                   "--sequential", "LOG.SEQ:40"});
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  struct Direction {
    const char* from;
    const char* from_storage;
    const char* to_storage;
  };
  const std::string here = "lmdb";
  const Direction directions[] = {
      {"src", "lmdb", run_.c_str()},                  // onto the storage
      {local_ ? "src" : "on", run_.c_str(), "lmdb"},  // off it
  };
  for (const Direction& d : directions) {
    int left_incomplete = 0;
    for (const Instant& at : kCopyInstants) {
      const std::string when =
          std::string(d.from_storage) + " to " + d.to_storage + ", " + at.what;
      const std::vector<std::string> copy = {
          "copy",           path(d.from),   path("dst"),
          "--from-storage", d.from_storage, "--to-storage",
          d.to_storage,     "--sequential", "LOG.SEQ:40"};
      ASSERT_TRUE(kill_at(copy, at.point)) << when;
      const int incomplete =
          expect_nothing_complete("dst", d.to_storage, when.c_str());
      left_incomplete += incomplete;
      if (incomplete > 0) {
        // A new copy does not overwrite what the killed one left.
        Result again = kv(copy);
        EXPECT_EQ(again.exit, 1) << when;
        EXPECT_TRUE(has(again.err, "is there already (the file is incomplete"))
            << again.err;
      }
      clear("dst", d.to_storage);
    }
    // On this disk a killed copy leaves nothing but its work directory; on
    // a server its files marked incomplete.
    if (std::string(d.to_storage) == here) {
      EXPECT_EQ(left_incomplete, 0);
    } else {
      EXPECT_GT(left_incomplete, 0);
    }
    // And the copy, let run, goes through over what the others left.
    Result r =
        kv({"copy", path(d.from), path("dst"), "--from-storage", d.from_storage,
            "--to-storage", d.to_storage, "--sequential", "LOG.SEQ:40"});
    ASSERT_EQ(r.exit, 0) << r.err;
    Result v = kv({"verify", path("dst"), "--storage", d.to_storage,
                   "--sequential", "LOG.SEQ:40"});
    EXPECT_EQ(v.exit, 0) << v.out;
    EXPECT_TRUE(has(v.out, "sound (3 files)")) << v.out;
    if (std::string(d.to_storage) == here) {
      // No work directory of a killed copy is left beside the files.
      for (const auto& e : fs::directory_iterator(path("dst")))
        EXPECT_NE(e.path().filename().string().rfind(".kalvoio-copy-", 0), 0u)
            << e.path();
    }
    clear("dst", d.to_storage);
    for (const char* name : kNames)
      kv({"remove", path("dst/") + name, "--force", "--storage", d.to_storage,
          "--sequential", "LOG.SEQ:40"});
  }
}

// A backup of the storage's directory killed at each instant leaves the
// backup directory without a file of its run; the next backup clears the
// work directory it left.
TEST_F(KillTest, ABackupKilledLeavesNothingThatLooksComplete) {
  std::string data;
  ASSERT_NO_FATAL_FAILURE(make_source_on_storage(&data));
  const std::vector<Instant> instants =
      local_ ? std::vector<Instant>{{"backup-file:1", "before the first copy"},
                                    {"backup-records:2", "in the records"},
                                    {"backup-check:1", "at a copy's check"},
                                    {"backup-place:1",
                                     "before the copies go "
                                     "into place"}}
             : std::vector<Instant>{{"copy-file:1", "before the first record"},
                                    {"copy-records:2", "in the records"},
                                    {"copy-order:1", "in the order's pass"},
                                    {"copy-check:1", "at a copy's check"},
                                    {"backup-check:1", "at the copies' check"},
                                    {"backup-place:1",
                                     "before the copies go "
                                     "into place"}};
  const std::vector<std::string> backup = {"backup", path(data), path("bk"),
                                           "--sequential", "LOG.SEQ:40"};
  for (const Instant& at : instants) {
    ASSERT_TRUE(kill_at(backup, at.point)) << at.what;
    EXPECT_EQ(expect_nothing_complete("bk", "lmdb", at.what), 0);
  }
  Result r = kv(backup);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(kv({"verify", path("bk"), "--storage", "lmdb", "--sequential",
                "LOG.SEQ:40"})
                .exit,
            0);
  for (const auto& e : fs::directory_iterator(path("bk")))
    EXPECT_NE(e.path().filename().string().rfind(".kalvoio-backup-", 0), 0u)
        << e.path();
}

// A restore killed at each instant: on this disk each file is put in place
// in one step, so every file is either the practice's as it was or the
// backup's, whole; on a server the file being replaced is refused as
// incomplete until a restore puts it back (the restore, run again, does).
TEST_F(KillTest, ARestoreKilledLeavesEachFileWholeOrRefusedAsIncomplete) {
  std::string data;
  ASSERT_NO_FATAL_FAILURE(make_source_on_storage(&data));
  ASSERT_EQ(
      kv({"backup", path(data), path("bk"), "--sequential", "LOG.SEQ:40"}).exit,
      0);
  const std::vector<Instant> instants =
      local_ ? std::vector<Instant>{{"restore-file:2", "while copying"},
                                    {"restore-place:2",
                                     "between two files "
                                     "put in place"}}
             : std::vector<Instant>{
                   {"copy-file:1", "before the first record", 0},
                   {"copy-records:2", "in the records", 1},
                   {"copy-order:1", "in the order's pass", 1},
                   {"copy-check:1", "at a file's last check", 1},
                   {"copy-check:3", "at the last file's last check", 1}};
  const std::vector<std::string> restore = {"restore", path("bk"), path(data),
                                            "--sequential", "LOG.SEQ:40"};
  for (const Instant& at : instants) {
    ASSERT_TRUE(kill_at(restore, at.point)) << at.what;
    int incomplete = 0;
    for (const char* name : kNames) {
      const std::string p = path(data + "/" + name);
      Result info = kv({"info", p, "--storage", run_});
      if (has(info.err, "9/081")) {
        ++incomplete;
        EXPECT_TRUE(has(info.err, "kalvoio remove")) << info.err;
        EXPECT_EQ(kv({"dump", p, "--storage", run_}).exit, 1);
      }
    }
    Result v = kv({"verify", path(data), "--storage", run_, "--sequential",
                   "LOG.SEQ:40"});
    EXPECT_EQ(incomplete, at.incomplete) << at.what;
    if (at.incomplete == 0) {
      EXPECT_EQ(v.exit, 0) << at.what << ": " << v.out;
    } else {
      EXPECT_EQ(v.exit, 1) << at.what;
      EXPECT_TRUE(has(v.out, "incomplete")) << v.out;
    }
    // The restore run again puts every file back whole.
    Result r = kv(restore);
    ASSERT_EQ(r.exit, 0) << at.what << ": " << r.err;
    v = kv({"verify", path(data), "--storage", run_, "--sequential",
            "LOG.SEQ:40"});
    EXPECT_EQ(v.exit, 0) << at.what << ": " << v.out;
  }
  // Nothing the killed restores left is left beside the files.
  if (local_) {
    for (const auto& e : fs::directory_iterator(path(data)))
      EXPECT_EQ(e.path().filename().string().find(".restore-"),
                std::string::npos)
          << e.path();
  }
}

}  // namespace
