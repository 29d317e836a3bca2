// A Windows workstation and a Linux one on the practice's server: each
// reaches the practice's files by its own local path (the Windows one by
// its drive Z:, which wine maps to "/"), and through their name roots both
// name them alike, so a record lock of either excludes the other and a
// record one writes the other reads.
//
// A Linux program of the Linux build, run by the Windows build's tests:
//   KALVOIO_STORAGE         the server, reached by both on TCP loopback
//   KALVOIO_CROSS_WINE      wine
//   KALVOIO_CROSS_WIN_PEER  the Windows build's engine_peer.exe
// The Linux helper is this build's engine_peer. Neither name root is in
// this process's environment: each helper is given its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A reply without the carriage return a Windows helper may end it with.
std::string ask(Peer& p, const std::string& line) {
  std::string r = p.cmd(line);
  if (!r.empty() && r.back() == '\r') r.pop_back();
  return r;
}

// "Z:\tmp\dir\..." for "/tmp/dir/...": the drive wine maps to "/".
std::string on_drive_z(const std::string& unix_path, bool lower_case) {
  std::string p = (lower_case ? "z:" : "Z:") + unix_path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

class CrossOsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wine_ = env_or_empty("KALVOIO_CROSS_WINE");
    win_peer_ = env_or_empty("KALVOIO_CROSS_WIN_PEER");
    ASSERT_FALSE(wine_.empty() || win_peer_.empty())
        << "KALVOIO_CROSS_WINE and KALVOIO_CROSS_WIN_PEER name wine and the "
           "Windows engine_peer";
    ASSERT_EQ(env_or_empty("KALVOIO_STORAGE").rfind("postgresql://", 0), 0u)
        << "KALVOIO_STORAGE names the server";
    ASSERT_TRUE(env_or_empty("KALVOIO_NAME_ROOT").empty());
    ASSERT_EQ(mkdir(dir_.file("DATA").c_str(), 0755), 0);
  }

  Scratch dir_;
  std::string wine_, win_peer_;
};

TEST_F(CrossOsLockTest, LocksAndRecordsAcrossTheTwoKinds) {
  // The same directory, as each kind spells it: the Linux root with its
  // separator at the end, the Windows root with a lower-case drive and
  // backslashes, the Windows file's path with an upper-case drive.
  const std::string linux_path = dir_.file("DATA/CROSS.DAT");
  const std::string windows_path = on_drive_z(linux_path, false);
  Peer linux({}, {"KALVOIO_NAME_ROOT=" + dir_.dir() + "/"});
  Peer windows({win_peer_},
               {"KALVOIO_NAME_ROOT=" + on_drive_z(dir_.dir(), true)}, wine_);

  // The practice's directory on the server, as the workstations name it.
  ASSERT_EQ(ask(linux, "mkdir " + dir_.file("DATA")), "00");
  ASSERT_EQ(ask(linux, "open 0 " + linux_path + " O manual"), "00");
  ASSERT_EQ(ask(linux, "write 0 K0000001 A001 from-linux"), "00");
  ASSERT_EQ(ask(linux, "close 0"), "00");
  ASSERT_EQ(ask(linux, "open 0 " + linux_path + " IO manual"), "00");
  ASSERT_EQ(ask(windows, "open 0 " + windows_path + " IO manual"), "00");

  // A record written by either is read by the other.
  EXPECT_EQ(ask(windows, "read 0 K0000001"), "00 K0000001 A001 from-linux");
  EXPECT_EQ(ask(windows, "write 0 K0000002 A002 from-windows"), "00");
  EXPECT_EQ(ask(linux, "read 0 K0000002"), "00 K0000002 A002 from-windows");

  // The Linux lock refuses the Windows read with lock and rewrite, and the
  // other way round; each is free once its holder lets it go.
  EXPECT_EQ(ask(linux, "read 0 K0000001 lock"), "00 K0000001 A001 from-linux");
  EXPECT_EQ(ask(windows, "read 0 K0000001 lock"), "9/068");
  EXPECT_EQ(ask(windows, "rewrite 0 K0000001 A001 by-windows"), "9/068");
  EXPECT_EQ(ask(linux, "release 0"), "00");
  EXPECT_EQ(ask(windows, "read 0 K0000001 lock"),
            "00 K0000001 A001 from-linux");
  EXPECT_EQ(ask(linux, "read 0 K0000001 lock"), "9/068");
  EXPECT_EQ(ask(linux, "rewrite 0 K0000001 A001 by-linux"), "9/068");
  EXPECT_EQ(ask(windows, "rewrite 0 K0000001 A001 by-windows"), "00");
  EXPECT_EQ(ask(windows, "release 0"), "00");
  EXPECT_EQ(ask(linux, "read 0 K0000001 lock"), "00 K0000001 A001 by-windows");

  // Without their roots the two paths name other files than the shared
  // one: the roots are what join them.
  Peer windows_alone({win_peer_}, {}, wine_);
  EXPECT_EQ(ask(windows_alone, "open 0 " + windows_path + " I manual"), "35");
  Peer linux_alone;
  EXPECT_EQ(ask(linux_alone, "open 0 " + linux_path + " I manual"), "35");
}

}  // namespace
}  // namespace kalvoio::mp
