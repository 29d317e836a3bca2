// The map of an indexed file shared between processes: a process that
// opens the file, or adopts another's growth, never cuts the file short
// under a process whose map is larger (its next write there would fault);
// the map is read at random; and the read snapshots that processes keep
// between calls.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

uint64_t length_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(EngineMap, ANewcomerWithASmallMapLeavesTheLargerMapWhole) {
  const std::vector<std::string> small{"KALVOIO_MAP_SIZE=262144",
                                       "KALVOIO_SYNC=off"};
  Scratch dir;
  const std::string path = dir.file("GROW.DAT");
  Peer a({}, small);
  ASSERT_EQ(a.cmd("open 0 " + path + " O manual"), "00");
  ASSERT_EQ(a.cmd("close 0"), "00");
  ASSERT_EQ(a.cmd("open 0 " + path + " IO manual"), "00");
  EXPECT_EQ(a.cmd("fill 0 A 4000 A001"), "00");  // a's map grows
  const uint64_t grown = length_of(path);

  // Each newcomer starts from a map far smaller than a's and than the file.
  for (int round = 0; round < 3; ++round) {
    Peer b({}, small);
    ASSERT_EQ(b.cmd("open 0 " + path + " IO manual"), "00");
    EXPECT_GE(length_of(path), grown);
    // a writes on into the pages past its data, which b's open would have
    // cut off had it set the file to its own map.
    std::string prefix = std::string(1, static_cast<char>('B' + round));
    EXPECT_EQ(a.cmd("fill 0 " + prefix + " 4000 B001"), "00");
    EXPECT_EQ(b.cmd("readall 0 " + prefix + " 4000 B001"), "00");
    std::string other = std::string(1, static_cast<char>('L' + round));
    EXPECT_EQ(b.cmd("fill 0 " + other + " 2000 C001"), "00");  // b grows
    EXPECT_EQ(a.cmd("readall 0 " + other + " 2000 C001"), "00");
  }
  EXPECT_EQ(a.cmd("count 0"), "00 22000");
  EXPECT_EQ(a.cmd("check 0"), "faults 0");
}

// The VmFlags of each mapping of the file `ino` in process `pid`
// (/proc/PID/smaps), one string per mapping.
std::vector<std::string> map_flags(pid_t pid, ino_t ino) {
  std::vector<std::string> flags;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long long lo, hi, inode;
    char perms[8], offset[32], dev[32];
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %31s %31s %llu", &lo, &hi,
                    perms, offset, dev, &inode) == 6) {
      ours = inode == ino;
    } else if (ours && line.rfind("VmFlags:", 0) == 0) {
      flags.push_back(line.substr(8) + " ");
    }
  }
  return flags;
}

// The map is read at random (no read-ahead), also once it has grown.
// Read-ahead fills the page cache behind the map with large pages (up to
// 2 MiB each), and a store into a map written in place then dirties the
// whole of one: a write that changes a dozen scattered tree pages had
// some hundred times their size written back, which at 10^7 records made
// the disk the bound.
TEST(EngineMap, TheMapIsReadAtRandomAlsoAfterItGrew) {
#ifdef _WIN32
  // Windows takes no advice for a map (and under wine the /proc seen here
  // is wine's own).
  GTEST_SKIP() << "no read-ahead advice for a map on Windows";
#endif
  if (::access("/proc/self/smaps", R_OK) != 0)
    GTEST_SKIP() << "no /proc/PID/smaps here";
  Scratch dir;
  const std::string path = dir.file("RAND.DAT");
  Peer a({}, {"KALVOIO_MAP_SIZE=262144", "KALVOIO_SYNC=off"});
  ASSERT_EQ(a.cmd("open 0 " + path + " O manual"), "00");
  ASSERT_EQ(a.cmd("close 0"), "00");
  ASSERT_EQ(a.cmd("open 0 " + path + " IO manual"), "00");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const uint64_t opened = length_of(path);
  auto read_at_random = [&](const char* when) {
    const std::vector<std::string> flags = map_flags(a.pid(), st.st_ino);
    EXPECT_FALSE(flags.empty()) << "no map of " << path << " " << when;
    for (const std::string& f : flags) {
      EXPECT_NE(f.find(" rr "), std::string::npos) << when << ":" << f;
      EXPECT_EQ(f.find(" sr "), std::string::npos) << when << ":" << f;
    }
  };
  read_at_random("after the open");
  EXPECT_EQ(a.cmd("fill 0 A 4000 A001"), "00");
  ASSERT_GT(length_of(path), opened);  // the map has grown
  read_at_random("after the map grew");
}

// The read snapshots of the file in use, as the storage's reader table
// shows them to another process: one line per reader slot of a live
// process, its transaction or "-".
std::vector<std::string> readers(const std::string& path) {
  std::vector<std::string> lines;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return lines;
  mdb_env_set_maxdbs(env, 16);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644) == 0) {
    mdb_reader_list(
        env,
        [](const char* msg, void* ctx) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(msg);
          return 0;
        },
        &lines);
  }
  mdb_env_close(env);
  return lines;
}

bool holds_a_snapshot(const std::vector<std::string>& lines, pid_t pid) {
  for (const std::string& l : lines) {
    long p = 0;
    char txn[32] = {};
    if (std::sscanf(l.c_str(), " %ld %*s %31s", &p, txn) == 2 && p == pid &&
        std::string(txn) != "-")
      return true;
  }
  return false;
}

// A process that reads keeps its snapshot from call to call, and lets go
// of it once it makes no more calls, so that an idle program never keeps
// a writer from reusing the file's pages. Every call still sees what was
// committed before it.
TEST(EngineSnapshots, KeptWhileReadingLetGoWhenIdleNeverStale) {
  Scratch dir;
  const std::string path = dir.file("SNAP.DAT");
  Peer writer({}, {"KALVOIO_SYNC=off"});
  ASSERT_EQ(writer.cmd("open 0 " + path + " O manual"), "00");
  ASSERT_EQ(writer.cmd("fill 0 A 2000 A001"), "00");
  ASSERT_EQ(writer.cmd("close 0"), "00");
  ASSERT_EQ(writer.cmd("open 0 " + path + " IO manual"), "00");

  Peer reader;
  ASSERT_EQ(reader.cmd("open 0 " + path + " I manual"), "00");
  const pid_t pid = reader.pid();
  // Where the engine runs no thread of its own, nothing is kept.
  if (engine::platform::kEngineThreads) {
    bool seen_kept = false;
    for (int round = 0; round < 20 && !seen_kept; ++round) {
      reader.send("readn 0 A0000001 200000");
      while (!reader.has_output(1))
        seen_kept = seen_kept || holds_a_snapshot(readers(path), pid);
      EXPECT_EQ(reader.reply(), "00");
    }
    EXPECT_TRUE(seen_kept) << "no snapshot was ever kept between calls";

    // Idle: let go within a few ticks.
    bool let_go = false;
    for (int i = 0; i < 200 && !let_go; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      let_go = !holds_a_snapshot(readers(path), pid);
    }
    EXPECT_TRUE(let_go) << "an idle process still holds its snapshot";
  }

  // A change made between two calls is seen by the second, whether the
  // snapshot was kept or not.
  for (int i = 0; i < 50; ++i) {
    const std::string text = "T" + std::to_string(i);
    ASSERT_EQ(writer.cmd("rewrite 0 A0000007 A001 " + text), "02");
    ASSERT_EQ(reader.cmd("read 0 A0000007"), "00 A0000007 A001 " + text);
  }
}

}  // namespace
}  // namespace kalvoio::mp
