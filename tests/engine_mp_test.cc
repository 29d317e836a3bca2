// The engine shared between processes: sharing modes, record locks with and
// without waiting, commit and release, the request lock, map growth seen by
// another process and the storage's reader slots of dead processes.
//
// Every open happens in an engine_peer helper; "same process" cases use two
// slots (two opens) of one helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine_mp_harness.h"
#include "tests/storage_under_test.h"

namespace kalvoio::mp {
namespace {

constexpr int kHoldMs = 300;

class EngineMp : public ::testing::Test {
 protected:
  // An indexed file with records K0000001..K000000n; K0000001 has an
  // alternate key value of its own, the others share theirs in pairs.
  void create(const std::string& path, int n = 5) {
    Peer p;
    ASSERT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
    for (int i = 1; i <= n; ++i) {
      std::string alt = i == 1 ? "Z001" : "A00" + std::to_string(i / 2);
      ASSERT_EQ(status_of(p.cmd("write 0 " + key(i) + " " + alt + " orig" +
                                std::to_string(i))),
                i == 1 || i % 2 == 0 ? "00" : "02");
    }
    ASSERT_EQ(p.cmd("close 0"), "00");
  }
  static std::string key(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "K%07d", i);
    return buf;
  }
  Scratch dir_;
  std::string path_ = dir_.file("SHARE.DAT");
};

// ------------------------------------------------------------ sharing

struct OpenKind {
  const char* mode;  // I, IO, O
  const char* lock;  // manual, none
};

bool shares(const OpenKind& first, const OpenKind& second) {
  auto is = [](const OpenKind& k, const char* m, const char* l) {
    return std::string(k.mode) == m &&
           (l == nullptr || std::string(k.lock) == l);
  };
  if (is(first, "O", nullptr) || is(second, "O", nullptr)) return false;
  if (is(first, "IO", "none") || is(second, "IO", "none")) return false;
  if (is(first, "I", "none") && !is(second, "I", nullptr)) return false;
  if (is(second, "I", "none") && !is(first, "I", nullptr)) return false;
  return true;
}

TEST_F(EngineMp, SharingModesBetweenProcessesAndBetweenOpensOfOneProcess) {
  create(path_);
  const OpenKind kinds[] = {{"I", "manual"}, {"IO", "manual"}, {"I", "none"},
                            {"IO", "none"},  {"O", "manual"},  {"O", "none"}};
  Peer a, b;
  for (bool same_process : {false, true}) {
    for (const OpenKind& first : kinds) {
      for (const OpenKind& second : kinds) {
        SCOPED_TRACE(std::string(same_process ? "one process: " : "two: ") +
                     first.mode + "/" + first.lock + " then " + second.mode +
                     "/" + second.lock);
        Peer& other = same_process ? a : b;
        const char* slot = same_process ? "1" : "0";
        ASSERT_EQ(
            a.cmd("open 0 " + path_ + " " + first.mode + " " + first.lock),
            "00");
        std::string got = other.cmd(std::string("open ") + slot + " " + path_ +
                                    " " + second.mode + " " + second.lock);
        EXPECT_EQ(got, shares(first, second) ? "00" : "9/065");
        if (got == "00") {
          EXPECT_EQ(other.cmd(std::string("close ") + slot), "00");
        }
        EXPECT_EQ(a.cmd("close 0"), "00");
        // A refused open changed nothing: the records are all there (an
        // open for output that was let in empties the file, as it should).
        ASSERT_EQ(a.cmd("open 0 " + path_ + " I manual"), "00");
        EXPECT_EQ(a.cmd("count 0"),
                  std::string(first.mode) == "O" ? "00 0" : "00 5");
        ASSERT_EQ(a.cmd("close 0"), "00");
        if (std::string(first.mode) == "O") create(path_);
      }
    }
  }
}

TEST_F(EngineMp, SharingOfRecordSequentialFiles) {
  std::string seq = dir_.file("CUST.DAT");
  Peer a, b;
  ASSERT_EQ(a.cmd("sopen 0 " + seq + " O none"), "00");
  ASSERT_EQ(a.cmd("swrite 0 first"), "00");
  ASSERT_EQ(a.cmd("close 0"), "00");

  ASSERT_EQ(a.cmd("sopen 0 " + seq + " I manual"), "00");
  EXPECT_EQ(b.cmd("sopen 0 " + seq + " I none"), "00");
  EXPECT_EQ(a.cmd("sopen 1 " + seq + " O none"), "9/065");
  EXPECT_EQ(b.cmd("sopen 1 " + seq + " O manual"), "9/065");
  EXPECT_EQ(b.cmd("sread 0"), "00 first");  // the refused opens changed nothing
  EXPECT_EQ(b.cmd("close 0"), "00");
  EXPECT_EQ(a.cmd("close 0"), "00");

  ASSERT_EQ(a.cmd("sopen 0 " + seq + " O none"), "00");
  ASSERT_EQ(a.cmd("swrite 0 second"), "00");
  EXPECT_EQ(b.cmd("sopen 0 " + seq + " I none"), "9/065");
  EXPECT_EQ(b.cmd("sopen 0 " + seq + " O none"), "9/065");
  EXPECT_EQ(a.cmd("sopen 1 " + seq + " I manual"), "9/065");
  ASSERT_EQ(a.cmd("close 0"), "00");
  ASSERT_EQ(b.cmd("sopen 0 " + seq + " I none"), "00");
  EXPECT_EQ(b.cmd("sread 0"), "00 second");
}

// ------------------------------------------------- locks without waiting

TEST_F(EngineMp, LockedRecordRefusesOthersAtOnceAndNotItsHolder) {
  create(path_);
  for (bool same_process : {false, true}) {
    SCOPED_TRACE(same_process ? "two opens of one process" : "two processes");
    Peer a, b;
    Peer& t = same_process ? a : b;
    const std::string ts = same_process ? "1" : "0";
    ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(t.cmd("open " + ts + " " + path_ + " IO manual"), "00");
    ASSERT_EQ(a.cmd("read 0 " + key(1) + " lock"), "00 K0000001 Z001 orig1");

    // Every operation on the locked record is refused, at once.
    EXPECT_EQ(t.cmd("read " + ts + " " + key(1)), "9/068");
    EXPECT_EQ(t.cmd("read " + ts + " " + key(1) + " lock"), "9/068");
    EXPECT_EQ(t.cmd("readalt " + ts + " Z001"), "9/068");
    EXPECT_EQ(t.cmd("rewrite " + ts + " " + key(1) + " Z001 theirs"), "9/068");
    EXPECT_EQ(t.cmd("delete " + ts + " " + key(1)), "9/068");
    ASSERT_EQ(t.cmd("start " + ts + " " + key(1)), "00");
    EXPECT_EQ(t.cmd("next " + ts), "9/068");
    // Other records are not affected.
    EXPECT_EQ(t.cmd("read " + ts + " " + key(2)), "00 K0000002 A001 orig2");
    EXPECT_EQ(t.cmd("read " + ts + " " + key(3) + " lock"),
              "00 K0000003 A001 orig3");
    EXPECT_EQ(t.cmd("rewrite " + ts + " " + key(3) + " Y003 theirs3"), "00");
    EXPECT_EQ(t.cmd("release " + ts), "00");

    // The holder reads and rewrites its own locked record.
    EXPECT_EQ(a.cmd("read 0 " + key(1)), "00 K0000001 Z001 orig1");
    EXPECT_EQ(a.cmd("rewrite 0 " + key(1) + " Z001 mine"), "00");
    EXPECT_EQ(a.cmd("read 0 " + key(1) + " lock"), "00 K0000001 Z001 mine");
    // Still locked after the holder's rewrite.
    EXPECT_EQ(t.cmd("read " + ts + " " + key(1)), "9/068");
    EXPECT_EQ(a.cmd("release 0"), "00");

    // Released: the other open sees the holder's change, not its own
    // refused one, and can lock the record in turn.
    EXPECT_EQ(t.cmd("read " + ts + " " + key(1) + " lock"),
              "00 K0000001 Z001 mine");
    EXPECT_EQ(a.cmd("read 0 " + key(1)), "9/068");
    EXPECT_EQ(t.cmd("rewrite " + ts + " " + key(1) + " Z001 orig1"), "00");
    EXPECT_EQ(t.cmd("release " + ts), "00");
    EXPECT_EQ(a.cmd("count 0"), "00 5");
    EXPECT_EQ(a.cmd("rewrite 0 " + key(3) + " A001 orig3"), "02");
  }
}

// --------------------------------------------------- waiting for a lock

struct WaitCase {
  const char* name;
  const char* command;  // sent to the waiter (slot 0)
  const char* reply;    // its reply once the holder has released
  const char* after;    // what the holder then reads for K0000001
};

TEST_F(EngineMp, RetryOnLockWaitsForTheReleaseAndThenGoesAhead) {
  const WaitCase cases[] = {
      {"read", "read 0 K0000001", "00 K0000001 Z001 held",
       "00 K0000001 Z001 held"},
      {"read with lock", "read 0 K0000001 lock", "00 K0000001 Z001 held",
       "9/068"},
      {"rewrite", "rewrite 0 K0000001 Z001 waited", "00",
       "00 K0000001 Z001 waited"},
      {"delete", "delete 0 K0000001", "00", "23"},
      {"locked rewrite", "lrewrite 0 K0000001 Z001 waited", "00",
       "00 K0000001 Z001 waited"},
      {"read next", "next 0", "00 K0000001 Z001 held", "00 K0000001 Z001 held"},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    create(path_);
    Peer holder, waiter;
    ASSERT_EQ(holder.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(waiter.cmd("open 0 " + path_ + " IO manual retry"), "00");
    ASSERT_EQ(waiter.cmd("start 0 K0000001"), "00");
    ASSERT_EQ(status_of(holder.cmd("read 0 K0000001 lock")), "00");
    std::string cpu_before = waiter.cmd("cpu");

    int64_t sent = now_ms();
    waiter.send(c.command);
    EXPECT_FALSE(waiter.has_output(kHoldMs)) << "did not wait for the lock";
    ASSERT_EQ(holder.cmd("rewrite 0 K0000001 Z001 held"), "00");
    ASSERT_EQ(holder.cmd("release 0"), "00");
    EXPECT_EQ(waiter.reply(), c.reply);
    EXPECT_GE(now_ms() - sent, kHoldMs);

    // The wait itself cost next to no CPU (no busy loop).
    long used = std::stol(waiter.cmd("cpu").substr(4)) -
                std::stol(cpu_before.substr(4));
    EXPECT_LT(used, kHoldMs / 2);
    EXPECT_EQ(holder.cmd("read 0 K0000001"), c.after);
  }
}

TEST_F(EngineMp, LockWaitLimitGivesUpWithRecordLocked) {
  create(path_);
  Peer holder;
  Peer waiter({}, {"KALVOIO_LOCK_WAIT_MS=" + std::to_string(kHoldMs)});
  ASSERT_EQ(holder.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(waiter.cmd("open 0 " + path_ + " IO manual retry"), "00");
  ASSERT_EQ(status_of(holder.cmd("read 0 K0000001 lock")), "00");
  for (const char* c : {"read 0 K0000001", "read 0 K0000001 lock",
                        "rewrite 0 K0000001 Z001 late", "delete 0 K0000001",
                        "lrewrite 0 K0000001 Z001 late"}) {
    SCOPED_TRACE(c);
    std::string cpu_before = waiter.cmd("cpu");
    int64_t sent = now_ms();
    EXPECT_EQ(waiter.cmd(c), "9/068");
    EXPECT_GE(now_ms() - sent, kHoldMs);
    long used = std::stol(waiter.cmd("cpu").substr(4)) -
                std::stol(cpu_before.substr(4));
    EXPECT_LT(used, kHoldMs / 2);
  }
  // Released in time, a limited wait goes ahead. Its limit is long, so
  // that a loaded machine's slow release still comes in time.
  Peer patient({}, {"KALVOIO_LOCK_WAIT_MS=" + std::to_string(kHoldMs * 30)});
  ASSERT_EQ(patient.cmd("open 0 " + path_ + " IO manual retry"), "00");
  patient.send("read 0 K0000001");
  EXPECT_FALSE(patient.has_output(kHoldMs / 3)) << "did not wait for the lock";
  ASSERT_EQ(holder.cmd("release 0"), "00");
  EXPECT_EQ(patient.reply(), "00 K0000001 Z001 orig1");
  EXPECT_EQ(holder.cmd("read 0 K0000001"), "00 K0000001 Z001 orig1");
}

// One process waiting for a lock that another open of its own holds would
// wait for ever: it is told at once instead.
TEST_F(EngineMp, RetryOnLockDoesNotWaitForAnotherOpenOfItsOwnProcess) {
  create(path_);
  Peer a;
  ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(a.cmd("open 1 " + path_ + " IO manual retry"), "00");
  ASSERT_EQ(status_of(a.cmd("read 0 K0000001 lock")), "00");
  for (const char* c :
       {"read 1 K0000001", "read 1 K0000001 lock", "rewrite 1 K0000001 Z001 x",
        "delete 1 K0000001", "lrewrite 1 K0000001 Z001 x"}) {
    SCOPED_TRACE(c);
    a.send(c);
    std::string got;
    ASSERT_TRUE(a.next_line(&got, 5000)) << "waits for its own lock";
    EXPECT_EQ(got, "9/068");
  }
  ASSERT_EQ(a.cmd("release 0"), "00");
  EXPECT_EQ(a.cmd("read 1 K0000001"), "00 K0000001 Z001 orig1");
}

// ------------------------------------------- holders that die or commit

TEST_F(EngineMp, KilledHolderHoldsNothing) {
  create(path_);
  Peer waiter, reader;
  ASSERT_EQ(waiter.cmd("open 0 " + path_ + " IO manual retry"), "00");
  ASSERT_EQ(reader.cmd("open 0 " + path_ + " I manual"), "00");
  {
    Peer holder;
    ASSERT_EQ(holder.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(status_of(holder.cmd("read 0 K0000001 lock")), "00");
    ASSERT_EQ(status_of(holder.cmd("read 0 K0000002 lock")), "00");
    EXPECT_EQ(reader.cmd("read 0 K0000002"), "9/068");
    waiter.send("rewrite 0 K0000001 Z001 after");
    EXPECT_FALSE(waiter.has_output(kHoldMs));
    holder.kill9();
  }
  EXPECT_EQ(waiter.reply(), "00");
  EXPECT_EQ(reader.cmd("read 0 K0000002"), "00 K0000002 A001 orig2");
  EXPECT_EQ(reader.cmd("read 0 K0000001"), "00 K0000001 Z001 after");
  EXPECT_EQ(reader.cmd("read 0 K0000001 lock"), "00 K0000001 Z001 after");
  EXPECT_EQ(reader.cmd("release 0"), "00");
  ASSERT_EQ(reader.cmd("close 0"), "00");
  ASSERT_EQ(waiter.cmd("close 0"), "00");

  // A killed exclusive open lets the file be opened again.
  {
    Peer excl;
    ASSERT_EQ(excl.cmd("open 0 " + path_ + " IO none"), "00");
    EXPECT_EQ(reader.cmd("open 0 " + path_ + " I manual"), "9/065");
    excl.kill9();
  }
  // (On a server, once it has seen the killed holder's connection close.)
  std::string opened;
  for (int i = 0; i < 200; ++i) {
    if ((opened = reader.cmd("open 0 " + path_ + " I manual")) != "9/065")
      break;
    usleep(50000);
  }
  EXPECT_EQ(opened, "00");
  EXPECT_EQ(reader.cmd("count 0"), "00 5");
}

TEST_F(EngineMp, CommitReleasesEveryLockOfTheProcessReleaseOnlyTheOpens) {
  create(path_);
  std::string other = dir_.file("OTHER.DAT");
  create(other);
  Peer h, t;
  ASSERT_EQ(h.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(h.cmd("open 1 " + other + " IO manual"), "00");
  ASSERT_EQ(h.cmd("open 2 " + path_ + " I manual"), "00");
  ASSERT_EQ(t.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(t.cmd("open 1 " + other + " IO manual"), "00");
  ASSERT_EQ(status_of(h.cmd("read 0 K0000001 lock")), "00");
  ASSERT_EQ(status_of(h.cmd("read 1 K0000002 lock")), "00");
  ASSERT_EQ(status_of(h.cmd("read 2 K0000003 lock")), "00");
  EXPECT_EQ(t.cmd("read 0 K0000001"), "9/068");
  EXPECT_EQ(t.cmd("read 1 K0000002"), "9/068");
  EXPECT_EQ(t.cmd("read 0 K0000003"), "9/068");

  EXPECT_EQ(h.cmd("release 0"), "00");  // that open's locks only
  EXPECT_EQ(status_of(t.cmd("read 0 K0000001")), "00");
  EXPECT_EQ(t.cmd("read 1 K0000002"), "9/068");
  EXPECT_EQ(t.cmd("read 0 K0000003"), "9/068");

  EXPECT_EQ(h.cmd("commit"), "00");  // every open, every file
  EXPECT_EQ(status_of(t.cmd("read 1 K0000002 lock")), "00");
  EXPECT_EQ(status_of(t.cmd("read 0 K0000003 lock")), "00");
  EXPECT_EQ(h.cmd("read 1 K0000002"), "9/068");
  EXPECT_EQ(t.cmd("commit"), "00");

  // Closing an open drops its locks.
  ASSERT_EQ(status_of(h.cmd("read 2 K0000004 lock")), "00");
  EXPECT_EQ(t.cmd("read 0 K0000004"), "9/068");
  EXPECT_EQ(h.cmd("close 2"), "00");
  EXPECT_EQ(status_of(t.cmd("read 0 K0000004 lock")), "00");
}

// ---------------------------------------------------- the request lock

TEST_F(EngineMp, RequestLockWaitsForAnotherProcessesHolder) {
  std::string seq = dir_.file("CUSTOMER.DAT");
  {
    Peer p;
    ASSERT_EQ(p.cmd("sopen 0 " + seq + " O none"), "00");
    ASSERT_EQ(p.cmd("close 0"), "00");
  }
  for (const std::string& path : {seq, path_}) {
    SCOPED_TRACE(path);
    if (path == path_) create(path_);
    Peer h, w;
    ASSERT_EQ(h.cmd("reqlock " + path), "00");
    int64_t sent = now_ms();
    w.send("reqlock " + path);
    EXPECT_FALSE(w.has_output(kHoldMs));
    EXPECT_EQ(h.cmd("requnlock"), "00");
    EXPECT_EQ(w.reply(), "00");
    EXPECT_GE(now_ms() - sent, kHoldMs);

    // A holder that dies releases it; the wait has the lock-wait limit.
    Peer limited({}, {"KALVOIO_LOCK_WAIT_MS=" + std::to_string(kHoldMs)});
    sent = now_ms();
    EXPECT_EQ(limited.cmd("reqlock " + path), "9/068");
    EXPECT_GE(now_ms() - sent, kHoldMs);
    h.send("reqlock " + path);
    EXPECT_FALSE(h.has_output(kHoldMs / 3));
    w.kill9();
    EXPECT_EQ(h.reply(), "00");
  }
}

std::vector<std::string> reader_pids(const std::string& path) {
  Peer r({"readers", path});
  std::vector<std::string> pids;
  std::string line;
  while (r.next_line(&line, Peer::kReplyLimitMs) && line != "end") {
    std::vector<std::string> w = words(line);
    if (w.size() >= 2 && w[0] == "r" && w[1] != "pid" && w[1] != "(no")
      pids.push_back(w[1]);
  }
  return pids;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The request lock of an indexed file leaves the storage's own locks of the
// process alone: a process that opens the file afterwards must neither take
// the holder for dead nor for gone (and clear its reader slot, which keeps
// the pages it reads from being reused under it).
TEST_F(EngineMp, RequestLockOnAnIndexedFileKeepsTheStorageLocksOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  create(path_);
  Peer a;
  ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(status_of(a.cmd("read 0 K0000001")), "00");
  const std::string a_pid = a.cmd("pid");
  ASSERT_TRUE(contains(reader_pids(path_), a_pid));
  ASSERT_EQ(a.cmd("reqlock " + path_), "00");
  ASSERT_EQ(a.cmd("requnlock"), "00");
  {
    Peer b;
    ASSERT_EQ(b.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(b.cmd("rewrite 0 K0000002 Y002 fromb"), "00");
  }
  EXPECT_TRUE(contains(reader_pids(path_), a_pid));
  EXPECT_EQ(a.cmd("read 0 K0000002"), "00 K0000002 Y002 fromb");
  EXPECT_EQ(a.cmd("rewrite 0 K0000003 Y003 froma"), "00");
}

// ------------------------------------------------------ storage upkeep

TEST_F(EngineMp, MapGrowthInOneProcessIsPickedUpByTheOthersOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const std::vector<std::string> small{"KALVOIO_MAP_SIZE=262144",
                                       "KALVOIO_SYNC=off"};
  create(path_);
  Peer a({}, small), b({}, small);
  ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(b.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(status_of(a.cmd("read 0 K0000001")), "00");
  EXPECT_EQ(b.cmd("fill 0 B 3000 B001"), "00");  // grows b's map
  EXPECT_EQ(a.cmd("readall 0 B 3000 B001"), "00");
  EXPECT_EQ(a.cmd("fill 0 A 6000 A001"), "00");  // adopts, then grows more
  EXPECT_EQ(b.cmd("readall 0 A 6000 A001"), "00");
  EXPECT_EQ(b.cmd("rewrite 0 K0000002 Y002 late"), "00");
  EXPECT_EQ(a.cmd("read 0 K0000002"), "00 K0000002 Y002 late");
  EXPECT_EQ(a.cmd("count 0"), "00 9005");
  Peer c({}, small);  // starts with a map smaller than the file
  ASSERT_EQ(c.cmd("open 0 " + path_ + " I manual"), "00");
  EXPECT_EQ(c.cmd("readall 0 A 6000 A001"), "00");
  EXPECT_EQ(c.cmd("check 0"), "faults 0");
}

TEST_F(EngineMp, ReaderSlotsOfDeadProcessesAreClearedOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  create(path_);
  Peer a;
  ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
  std::string dead;
  {
    Peer pin({"pin", path_});
    std::string ready = pin.reply();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    dead = ready.substr(6);
    pin.kill9();  // dies inside a read
  }
  ASSERT_TRUE(contains(reader_pids(path_), dead));
  // Nothing waits for the dead reader.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(a.cmd("rewrite 0 K0000002 Y002 n" + std::to_string(i)), "00");
  EXPECT_EQ(a.cmd("read 0 K0000002"), "00 K0000002 Y002 n199");
  // A process that keeps its files open clears the dead slot when it opens
  // a file again (at most once a second, so the open stays cheap).
  usleep(1100 * 1000);
  ASSERT_EQ(a.cmd("close 0"), "00");
  ASSERT_EQ(a.cmd("open 0 " + path_ + " IO manual"), "00");
  EXPECT_FALSE(contains(reader_pids(path_), dead));
  EXPECT_EQ(a.cmd("check 0"), "faults 0");
}

// ----------------------------------------------------------- lock hint
//
// Reads skip the kernel's lock test while the shared hint counts no lock
// holder anywhere. The count must never fall below the holders (the lock
// tests above would fail then) and must come back to 0 when they are gone,
// also when a holder dies, or reads would stay slow for ever.

std::string hint_count(const std::string& path) {
  Peer p({"hint", path});
  return p.reply();
}

TEST_F(EngineMp, LockHintCountsHoldersAndForgetsTheDeadOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  create(path_);
  Peer r;
  ASSERT_EQ(r.cmd("open 0 " + path_ + " I manual"), "00");
  EXPECT_EQ(hint_count(path_), "holders 0");
  {
    Peer h;
    ASSERT_EQ(h.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(h.cmd("open 1 " + path_ + " IO manual"), "00");
    ASSERT_EQ(status_of(h.cmd("read 0 K0000001 lock")), "00");
    ASSERT_EQ(status_of(h.cmd("read 0 K0000002 lock")), "00");
    EXPECT_EQ(hint_count(path_), "holders 1");  // one open
    ASSERT_EQ(status_of(h.cmd("read 1 K0000003 lock")), "00");
    EXPECT_EQ(hint_count(path_), "holders 2");
    EXPECT_EQ(r.cmd("read 0 K0000003"), "9/068");
    EXPECT_EQ(h.cmd("release 0"), "00");
    EXPECT_EQ(hint_count(path_), "holders 1");
    EXPECT_EQ(h.cmd("commit"), "00");
    EXPECT_EQ(hint_count(path_), "holders 0");
    EXPECT_EQ(status_of(r.cmd("read 0 K0000003")), "00");
    // A lock that could not be had leaves no count behind; closing does
    // not either.
    ASSERT_EQ(status_of(r.cmd("read 0 K0000004 lock")), "00");
    EXPECT_EQ(h.cmd("read 0 K0000004 lock"), "9/068");
    EXPECT_EQ(hint_count(path_), "holders 1");
    ASSERT_EQ(r.cmd("release 0"), "00");
    ASSERT_EQ(status_of(h.cmd("read 0 K0000004 lock")), "00");
    EXPECT_EQ(h.cmd("close 0"), "00");
    EXPECT_EQ(hint_count(path_), "holders 0");
    // A holder that dies leaves its count ...
    ASSERT_EQ(status_of(h.cmd("read 1 K0000001 lock")), "00");
    h.kill9();
  }
  EXPECT_EQ(hint_count(path_), "holders 1");
  // ... which the readers, finding no lock, take back before long.
  EXPECT_EQ(status_of(r.cmd("read 0 K0000001")), "00");
  EXPECT_EQ(r.cmd("readn 0 K0000001 3000"), "00");
  EXPECT_EQ(hint_count(path_), "holders 0");
  // Only the dead ones': a live holder keeps its count, and its lock holds.
  Peer h2;
  ASSERT_EQ(h2.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(status_of(h2.cmd("read 0 K0000002 lock")), "00");
  EXPECT_EQ(r.cmd("readn 0 K0000001 3000"), "00");
  EXPECT_EQ(hint_count(path_), "holders 1");
  EXPECT_EQ(r.cmd("read 0 K0000002"), "9/068");
  // A process taking over a dead process's slot takes its count back.
  {
    Peer h3;
    ASSERT_EQ(h3.cmd("open 0 " + path_ + " IO manual"), "00");
    ASSERT_EQ(status_of(h3.cmd("read 0 K0000003 lock")), "00");
    EXPECT_EQ(hint_count(path_), "holders 2");
    h3.kill9();
  }
  Peer h4;
  ASSERT_EQ(h4.cmd("open 0 " + path_ + " IO manual"), "00");
  ASSERT_EQ(status_of(h4.cmd("read 0 K0000004 lock")), "00");
  EXPECT_EQ(hint_count(path_), "holders 2");
  EXPECT_EQ(r.cmd("read 0 K0000004"), "9/068");
  EXPECT_EQ(status_of(r.cmd("read 0 K0000003")), "00");
  h2.kill9();
  h4.kill9();
  EXPECT_EQ(status_of(r.cmd("read 0 K0000002")), "00");
  // Once no process uses the file, the next one starts the hint afresh.
  r.close_input();
  r.wait_exit();
  Peer fresh;
  ASSERT_EQ(fresh.cmd("open 0 " + path_ + " I manual"), "00");
  EXPECT_EQ(hint_count(path_), "holders 0");
}

}  // namespace
}  // namespace kalvoio::mp
