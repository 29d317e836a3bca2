// Data files on a network share are refused. The entries of the library are
// called by a helper process (remote_fs_caller) whose data directory is on
// this machine's disk but answers as a share: on Linux through the test
// programs' statfs() (remote_fs_seam.c, KALVOIO_TEST_FS_TYPE), on Windows
// by UNC paths and, where the run maps one, a network drive.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "windows/test_process.h"

namespace {

using kalvoio::testing::HelperProcess;
using kalvoio::testing::set_env;
using kalvoio::testing::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

struct Outcome {
  std::vector<std::string> calls;  // "FN RC STATUS EXT", one per call
  std::string err;                 // what the library wrote on stderr
};

// ACCTIO's create, open and close with `dir` as IO-DATA-DIR.
Outcome call_entries(const std::string& dir) {
  TempDir side;
  const std::string err = side.file("stderr.txt");
  HelperProcess p(REMOTE_FS_CALLER, {dir, err});
  Outcome o;
  for (std::string l = p.line(); !l.empty(); l = p.line()) o.calls.push_back(l);
  EXPECT_EQ(p.release(), 0);
  o.err = read_file(err);
  return o;
}

const std::vector<std::string> kRefused = {"15 018 9/ 080", "10 018 9/ 080",
                                           "90 015 00 000"};
const std::vector<std::string> kOpened = {"15 000 00 000", "10 000 00 000",
                                          "90 000 00 000"};

// The one message of a refusal: the directory, what it is, the status and
// where to put the files instead.
void expect_refusal_told(const std::string& err, const std::string& dir,
                         const std::string& kind) {
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_NE(err.find(dir + " is on a network share (" + kind + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("9/080"), std::string::npos) << err;
  EXPECT_NE(err.find("docs/deploying.md"), std::string::npos) << err;
}

#ifndef _WIN32

std::string data_dir(const TempDir& d) { return d.str() + "/"; }

struct FsType {
  const char* kind;
  const char* type;  // statfs f_type, hex
};

TEST(RemoteFileSystem, EveryOpenOnANetworkShareIsRefused) {
  const FsType remote[] = {{"nfs", "6969"},
                           {"cifs", "FF534D42"},
                           {"smb2", "FE534D42"},
                           {"ceph", "C36400"},
                           {"9p", "1021997"},
                           {"afs", "6B414653"},
                           // FUSE not on a block device (sshfs and the like)
                           {"fuse", "65735546"}};
  for (const FsType& t : remote) {
    SCOPED_TRACE(t.kind);
    TempDir d;
    set_env("KALVOIO_TEST_FS_TYPE", t.type);
    Outcome o = call_entries(data_dir(d));
    set_env("KALVOIO_TEST_FS_TYPE", nullptr);
    EXPECT_EQ(o.calls, kRefused);
    expect_refusal_told(o.err, data_dir(d), t.kind);
    // Nothing was made there: no data file, no companion.
    EXPECT_TRUE(std::filesystem::is_empty(d.str()));
  }
}

TEST(RemoteFileSystem, LocalFileSystemsOpenAsBefore) {
  const FsType local[] = {
      {"ext4", "EF53"}, {"tmpfs", "1021994"}, {"xfs", "58465342"}};
  for (const FsType& t : local) {
    SCOPED_TRACE(t.kind);
    TempDir d;
    set_env("KALVOIO_TEST_FS_TYPE", t.type);
    Outcome o = call_entries(data_dir(d));
    set_env("KALVOIO_TEST_FS_TYPE", nullptr);
    EXPECT_EQ(o.calls, kOpened);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(std::filesystem::exists(d.file("ACCT.DAT")));
  }
}

// A data file that is a link to a file on a share is refused as the share's
// own files are, though its directory is local.
TEST(RemoteFileSystem, ALinkToAFileOnAShareIsRefused) {
  TempDir local, share;
  ASSERT_EQ(call_entries(data_dir(share)).calls, kOpened);
  std::filesystem::create_symlink(share.file("ACCT.DAT"),
                                  local.file("ACCT.DAT"));
  set_env("KALVOIO_TEST_FS_TYPE", "6969");
  set_env("KALVOIO_TEST_FS_PATH", share.str().c_str());
  Outcome o = call_entries(data_dir(local));
  Outcome direct = call_entries(data_dir(share));
  set_env("KALVOIO_TEST_FS_PATH", nullptr);
  set_env("KALVOIO_TEST_FS_TYPE", nullptr);
  EXPECT_EQ(o.calls, kRefused);
  expect_refusal_told(o.err, local.file("ACCT.DAT"), "nfs");
  EXPECT_EQ(direct.calls, kRefused);
  expect_refusal_told(direct.err, data_dir(share), "nfs");
}

// The single-workstation exception opens the files and says so; any other
// value of the setting keeps the refusal.
TEST(RemoteFileSystem, SingleWorkstationExceptionIsNamedOutright) {
  TempDir d;
  set_env("KALVOIO_TEST_FS_TYPE", "6969");
  set_env("KALVOIO_NETWORK_SHARE", "single-workstation");
  Outcome allowed = call_entries(data_dir(d));
  set_env("KALVOIO_NETWORK_SHARE", "yes");
  Outcome misspelt = call_entries(data_dir(d));
  set_env("KALVOIO_NETWORK_SHARE", nullptr);
  set_env("KALVOIO_TEST_FS_TYPE", nullptr);
  EXPECT_EQ(allowed.calls, kOpened);
  EXPECT_EQ(count_of(allowed.err, "\n"), 1u) << allowed.err;
  EXPECT_NE(allowed.err.find(data_dir(d) + " is on a network share (nfs): "
                                           "KALVOIO_NETWORK_SHARE=single-"
                                           "workstation"),
            std::string::npos)
      << allowed.err;
  EXPECT_EQ(misspelt.calls, kRefused);
  expect_refusal_told(misspelt.err, data_dir(d), "nfs");
}

// A backup neither reads data files on a share nor writes its copies
// there, and a restore puts none there.
TEST(RemoteFileSystem, BackupAndRestoreRefuseAShare) {
  TempDir data, dest, side;
  ASSERT_EQ(call_entries(data_dir(data)).calls, kOpened);
  struct Case {
    const char* what;
    std::string from, to, refused;
  } cases[] = {
      {"backup", data.str(), dest.file("b"), data.str()},
      {"restore", dest.file("b"), data.str(), data.str()},
  };
  // A backup to restore from, made while the disk answers as local.
  {
    HelperProcess p(REMOTE_FS_BACKUP,
                    {"backup", data.str(), dest.file("b"), side.file("err")});
    ASSERT_EQ(p.line(), "done");
    EXPECT_EQ(p.release(), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_env("KALVOIO_TEST_FS_TYPE", "FF534D42");
    HelperProcess p(REMOTE_FS_BACKUP, {c.what, c.from, c.to, side.file("err")});
    std::string said = p.line();
    EXPECT_EQ(p.release(), 0);
    set_env("KALVOIO_TEST_FS_TYPE", nullptr);
    EXPECT_EQ(said.rfind("failed: " + c.refused + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("9/080"), std::string::npos) << said;
    expect_refusal_told(read_file(side.file("err")), c.refused, "cifs");
  }
  // Nothing changed: the restore's target holds its files as they were,
  // and no temporary copy is left beside them.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data.str()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ACCT.DAT", "ACCT.DAT-hint",
                                             "ACCT.DAT-lock"}));
}

// How a FUSE mount is told apart: by its type in the mount table.
TEST(RemoteFileSystem, FuseMountTypeFromTheMountTable) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /mnt/win rw,relatime shared:20 - fuseblk /dev/sdb1 rw\n"
      "41 22 0:46 / /mnt/far rw,nosuid - fuse.sshfs me@far:/srv rw\n"
      "42 22 0:47 / /mnt/odd rw master:3 unbindable - fuse.rclone x: rw\n";
  const auto dev = [](unsigned major, unsigned minor) {
    return static_cast<uint64_t>(makedev(major, minor));
  };
  using kalvoio::engine::platform::mount_type_of;
  EXPECT_EQ(mount_type_of(table, dev(8, 1)), "ext4");
  EXPECT_EQ(mount_type_of(table, dev(0, 45)), "fuseblk");
  EXPECT_EQ(mount_type_of(table, dev(0, 46)), "fuse.sshfs");
  EXPECT_EQ(mount_type_of(table, dev(0, 47)), "fuse.rclone");
  EXPECT_EQ(mount_type_of(table, dev(0, 4)), "");
  EXPECT_EQ(mount_type_of("", dev(8, 1)), "");
}

#else

// A UNC path goes to a server, whatever the server: refused without a
// look at the network.
TEST(RemoteFileSystem, UncPathsAreRefused) {
  for (const char* dir :
       {"\\\\kv\\share\\", "//kv/share/", "\\\\?\\UNC\\kv\\share\\"}) {
    SCOPED_TRACE(dir);
    Outcome o = call_entries(dir);
    EXPECT_EQ(o.calls, kRefused);
    expect_refusal_told(o.err, dir, "UNC path");
  }
}

TEST(RemoteFileSystem, LocalDrivesOpenAsBefore) {
  std::error_code ec;
  std::filesystem::remove_all("kvrl", ec);
  ASSERT_TRUE(std::filesystem::create_directory("kvrl"));
  Outcome o = call_entries("kvrl\\");
  EXPECT_EQ(o.calls, kOpened);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(std::filesystem::exists("kvrl\\ACCT.DAT"));
  std::filesystem::remove_all("kvrl", ec);
}

// A drive letter that the run maps as a network drive (`make test-windows`
// maps one in its wine prefix and names it in KALVOIO_TEST_NETWORK_DRIVE,
// "N:"): refused too, and nothing is made there.
TEST(RemoteFileSystem, NetworkDrivesAreRefused) {
  const char* drive = std::getenv("KALVOIO_TEST_NETWORK_DRIVE");
  if (drive == nullptr || *drive == 0) GTEST_SKIP() << "no network drive";
  const std::string dir = std::string(drive) + "\\";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  Outcome o = call_entries(dir);
  EXPECT_EQ(o.calls, kRefused);
  expect_refusal_told(o.err, dir, "network drive");
  EXPECT_FALSE(std::filesystem::exists(dir + "ACCT.DAT"));
  EXPECT_FALSE(std::filesystem::exists(dir + "ACCT.DAT-lock"));
}

#endif

}  // namespace
