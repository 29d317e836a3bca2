// CUSTIO, the customer record and its number counters, through the entry
// libkalvoio.so exports: reading and replacing the record, the counter
// arithmetic, the failures, and several processes asking for numbers at
// once (accounts_peer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io_test_util.h"
#include "kalvoio.h"
#include "tests/storage_under_test.h"
#include "tests/support/process.h"

namespace {

using kalvoio::testing::Block;
using kalvoio::testing::Record;
using kalvoio::testing::ScratchDir;

constexpr size_t kLen = 1120;

// A customer record: a pattern that differs from position to position, the
// counters (1-based positions 169 and 179), the increments (1097, 1099)
// and the numbering mode (1101).
std::string customer(const std::string& c1, const std::string& c2,
                     const std::string& inc1 = "01",
                     const std::string& inc2 = "01", char mode = ' ',
                     char salt = 'a') {
  std::string r(kLen, ' ');
  for (size_t i = 0; i < kLen; ++i)
    r[i] = static_cast<char>(salt + static_cast<char>(i % 23));
  EXPECT_EQ(c1.size() + c2.size() + inc1.size() + inc2.size(), 24u);
  r.replace(168, 10, c1);
  r.replace(178, 10, c2);
  r.replace(1096, 2, inc1);
  r.replace(1098, 2, inc2);
  r[1100] = mode;
  return r;
}

// A helper process (accounts_peer), talked to through its standard input
// and output. Started while this process has no data file open (CUSTIO
// keeps none open between calls).
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args,
                const std::vector<std::string>& env = {})
      : helper_(ACCOUNTS_PEER, args, env) {
    if (helper_.pid() < 0) ADD_FAILURE() << helper_.failure();
    helper_.set_grace_ms(kLimitMs);  // it ends when its input ends
  }
  // Its next line; "" at the end of its output (or after two minutes).
  std::string line() {
    std::string l;
    return helper_.next_line(&l, kLimitMs) ? l : "";
  }
  std::vector<std::string> rest() {
    std::vector<std::string> v;
    for (std::string l = line(); !l.empty(); l = line()) v.push_back(l);
    return v;
  }
  void send(const std::string& s) {
    if (!helper_.send_text(s)) ADD_FAILURE() << "write";
  }
  void end_input() { helper_.close_input(); }
  void kill_now() { helper_.signal(SIGKILL); }
  void finish() { helper_.reap(true); }

 private:
  static constexpr int kLimitMs = 120000;
  kalvoio::test_support::Helper helper_;
};

class CustioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kalvoio_cancel_all();
    b.set_dir(dir.path());
  }
  void TearDown() override { kalvoio_cancel_all(); }

  // One call with IO-RETURN-CODE `rc` at the start. CUSTIO may change only
  // the outcome fields and IO-FILE-PATH, and nothing past the record.
  std::string call(const char* fn, Record& r, const char* rc = "000") {
    b.set(47, rc);
    b.set(71, fn);
    b.snapshot();
    EXPECT_EQ(CUSTIO(b.c(), r.r()), 0);
    EXPECT_TRUE(b.untouched_except({})) << fn;
    EXPECT_TRUE(r.guard_intact()) << fn;
    return b.rc();
  }
  Record record(const std::string& s) {
    Record r(kLen);
    r.put(1, s);
    return r;
  }
  std::string path() const { return dir.path() + "CUSTOMER.DAT"; }
  // The file's bytes, as another program would see them.
  std::string on_disk() const {
    std::ifstream f(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void store(const std::string& s) {
    Record r = record(s);
    ASSERT_EQ(call("40", r), "000");
    ASSERT_EQ(on_disk(), s);
  }

  ScratchDir dir;
  Block b;
};

TEST_F(CustioTest, ReplaceAndReadOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // "40" on a missing file creates it with the one record.
  std::string c = customer("0000000041", "0000000007");
  store(c);
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(b.file_path(), path().substr(0, 24));
  Record r = record(std::string(kLen, 'x'));
  ASSERT_EQ(call("30", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str(), c);
  // A second "40" replaces the record: still exactly one in the file.
  std::string d = customer("0000000001", "0000000002", "01", "01", ' ', 'A');
  store(d);
  // CUSTIO refuses nothing for the return code it is called with, and
  // leaves it as it was.
  r = record(std::string(kLen, 'x'));
  EXPECT_EQ(call("30", r, "008"), "008");
  EXPECT_EQ(r.str(), d);
  EXPECT_EQ(b.status(), "00");
}

TEST_F(CustioTest, MissingAndEmptyFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Record r = record(std::string(kLen, 'x'));
  for (const char* fn : {"30", "85", "86"}) {
    EXPECT_EQ(call(fn, r), "016") << fn;
    EXPECT_EQ(b.detail(), "35   ");
    EXPECT_EQ(r.str(), std::string(kLen, 'x'));
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  // An empty file: "30" delivers nothing and reports nothing.
  std::ofstream(path()).close();
  EXPECT_EQ(call("30", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str(), std::string(kLen, 'x'));
  // A missing data directory: the input open fails the same way; the
  // output open of "40" has nowhere to make the file ("30": "010").
  b.set_dir(dir.path() + "nodir/");
  EXPECT_EQ(call("30", r), "016");
  EXPECT_EQ(b.status(), "35");
  EXPECT_EQ(call("40", r), "010");
  EXPECT_EQ(b.status(), "30");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "nodir"));
}

// An open that fails with "30" (here: CUSTOMER.DAT is a directory): "002"
// for "30", the status mapping ("010") for the others.
TEST_F(CustioTest, OpenFailingWithStatus30OnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::filesystem::create_directory(path());
  Record r = record(customer("0000000041", "0000000007"));
  std::string sent = r.str();
  const std::pair<const char*, const char*> want[] = {
      {"30", "002"}, {"85", "010"}, {"86", "010"}, {"40", "010"}};
  for (auto [fn, rc] : want) {
    EXPECT_EQ(call(fn, r), rc) << fn;
    EXPECT_EQ(b.status(), "30") << fn;
    EXPECT_EQ(r.str(), sent) << fn;
  }
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(CustioTest,
       CounterRequestOnAnEmptyFileTakesTheCallersRecordOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::ofstream(path()).close();
  Record r = record(customer("0000000041", "0000000007", "05", "03"));
  ASSERT_EQ(call("85", r), "000");
  EXPECT_EQ(b.status(), "00");
  std::string want = customer("0000000046", "0000000007", "05", "03");
  EXPECT_EQ(r.str(), want);
  EXPECT_EQ(on_disk(), want);
  // From now on the stored record counts.
  r = record(customer("0000000900", "0000000900"));
  ASSERT_EQ(call("86", r), "000");
  want = customer("0000000046", "0000000010", "05", "03");
  EXPECT_EQ(r.str(), want);
  EXPECT_EQ(on_disk(), want);
}

// The counter arithmetic: the stored record, the request, and the two
// counters of the record written and returned (none written: the stored
// record comes back unchanged).
struct CounterCase {
  const char* name;
  const char* fn;
  std::string c1, c2, inc1, inc2;
  char mode;
  std::string want1, want2;
  bool writes;
};

class CounterTest : public CustioTest,
                    public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTest, AdvancesTheCounterOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const CounterCase& c = GetParam();
  std::string before = customer(c.c1, c.c2, c.inc1, c.inc2, c.mode);
  store(before);
  Record r = record(std::string(kLen, 'x'));
  ASSERT_EQ(call(c.fn, r), "000");
  EXPECT_EQ(b.status(), "00");
  std::string want = customer(c.want1, c.want2, c.inc1, c.inc2, c.mode);
  EXPECT_EQ(r.str(), want);
  EXPECT_EQ(on_disk(), c.writes ? want : before);
}

INSTANTIATE_TEST_SUITE_P(
    Custio, CounterTest,
    ::testing::Values(
        CounterCase{"First", "85", "0000000041", "0000000100", "05", "07", ' ',
                    "0000000046", "0000000100", true},
        CounterCase{"SecondAhead", "85", "0000000100", "0000000120", "01", "07",
                    'S', "0000000121", "0000000121", true},
        CounterCase{"FirstAhead", "85", "0000000120", "0000000100", "01", "07",
                    'S', "0000000121", "0000000121", true},
        CounterCase{"SecondAheadApart", "85", "0000000100", "0000000120", "01",
                    "07", 'X', "0000000101", "0000000120", true},
        CounterCase{"Increment99", "85", "0000000001", "0000000000", "99", "01",
                    ' ', "0000000100", "0000000000", true},
        CounterCase{"Increment00", "85", "0000000001", "0000000000", "00", "01",
                    ' ', "0000000011", "0000000000", true},
        CounterCase{"IncrementSpaces", "85", "0000000001", "0000000000", "  ",
                    "01", ' ', "0000000011", "0000000000", true},
        CounterCase{"IncrementOneDigit", "85", "0000000001", "0000000000", "5 ",
                    "01", ' ', "0000000011", "0000000000", true},
        CounterCase{"FirstWraps", "85", "9999999999", "0000000000", "01", "01",
                    ' ', "0000000000", "0000000000", true},
        CounterCase{"CounterOfSpaces", "85", "          ", "0000000000", "05",
                    "01", ' ', "0000000005", "0000000000", true},
        CounterCase{"Second", "86", "0000000041", "0000000007", "05", "03", ' ',
                    "0000000041", "0000000010", true},
        CounterCase{"SecondWraps", "86", "0000000041", "9999999995", "05", "10",
                    ' ', "0000000041", "0000000005", true},
        CounterCase{"SecondIncrement00", "86", "0000000000", "0000000007", "05",
                    "00", ' ', "0000000000", "0000000017", true},
        CounterCase{"SecondInOneSequence", "86", "0000000041", "0000000030",
                    "05", "03", 'S', "0000000041", "0000000030", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustioTest, OtherCodesAreNotAcceptedOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::string c = customer("0000000041", "0000000007");
  store(c);
  Record r = record(std::string(kLen, 'x'));
  for (const char* fn :
       {"10", "11", "15", "20", "31", "50", "60", "90", "87", "12", "A0"}) {
    EXPECT_EQ(call(fn, r), "001") << fn;
    EXPECT_EQ(r.str(), std::string(kLen, 'x'));
  }
  EXPECT_EQ(on_disk(), c);
}

TEST_F(CustioTest, PathCutShortIsNeverOpened) {
  // A 30-character directory leaves room for 6 characters of the name.
  std::string d = dir.path() + std::string(30 - dir.path().size(), 'z');
  b.set_dir(d);
  Record r = record(customer("0000000001", "0000000002"));
  EXPECT_EQ(call("40", r), "019");
  EXPECT_EQ(b.detail(), "9/074");
  EXPECT_EQ(call("85", r), "019");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator{}),
            0);
}

// A replacement whose write fails (the file size limit stops it part way)
// is reported, and leaves the stored record as it was: the engine abandons
// a new file whose write failed instead of putting it in place.
TEST_F(CustioTest, FailedWriteLeavesTheOldRecordOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit to make the write fail";
#else
  std::string c = customer("0000000041", "0000000007");
  store(c);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {500, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Record r = record(customer("0000000900", "0000000900"));
  std::string rc = call("85", r);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(rc, "019");
  EXPECT_EQ(b.detail(), "9/073");
  EXPECT_EQ(on_disk(), c);
#endif
}

// CUSTOMER.DAT cut short (a partial restore, a copy that stopped): the
// record lacks its tail, where the increments and the numbering mode are.
// A counter request must not write the filled-up record back; it reports
// the damage and leaves the file and the caller's record as they were.
// "30" shows what is left, filled up with spaces.
TEST_F(CustioTest, ShortRecordIsNeverWrittenBackOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const size_t lengths[] = {1000, 1119, 1};
  for (char mode : {' ', 'S'}) {
    std::string whole = customer("0000000041", "0000000050", "05", "03", mode);
    for (size_t length : lengths) {
      std::string cut = whole.substr(0, length);
      for (const char* fn : {"85", "86"}) {
        SCOPED_TRACE(std::string(fn) + " mode '" + mode + "' length " +
                     std::to_string(length));
        std::ofstream(path(), std::ios::binary) << cut;
        ASSERT_EQ(on_disk(), cut);
        Record r = record(std::string(kLen, 'x'));
        EXPECT_EQ(call(fn, r), "019");
        EXPECT_EQ(b.detail(), "9/072");
        EXPECT_EQ(on_disk(), cut);
        EXPECT_EQ(r.str(), std::string(kLen, 'x'));
        // No replacement was begun either.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          std::string n = e.path().filename().string();
          EXPECT_TRUE(n == "CUSTOMER.DAT" || n == "CUSTOMER.DAT-lock") << n;
        }
      }
    }
  }
  std::string cut = customer("0000000041", "0000000050").substr(0, 1000);
  std::ofstream(path(), std::ios::binary) << cut;
  Record r = record(std::string(kLen, 'x'));
  EXPECT_EQ(call("30", r), "000");
  EXPECT_EQ(b.status(), "00");
  EXPECT_EQ(r.str(), cut + std::string(kLen - 1000, ' '));
  EXPECT_EQ(on_disk(), cut);
  // Nothing is left held: a whole record put back with "40" serves the
  // next request.
  store(customer("0000000041", "0000000050", "05", "03"));
  r = record(std::string(kLen, 'x'));
  EXPECT_EQ(call("85", r), "000");
  EXPECT_EQ(r.str().substr(168, 10), "0000000046");
}

// ------------------------------------------------- several processes

// Processes asking for numbers from both counters at once, with a reader
// beside them: every number is handed out once, none is lost, and every
// read delivers a whole record.
TEST_F(CustioTest, ConcurrentRequestsHandOutDistinctNumbersOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  constexpr int kFirstPeers = 4, kSecondPeers = 2, kEach = 60;
  store(customer("0000001000", "0000500000", "01", "02"));
  std::vector<std::unique_ptr<Peer>> peers;
  const std::vector<std::string> env{"KALVOIO_SYNC=off"};
  for (int i = 0; i < kFirstPeers + kSecondPeers; ++i) {
    const char* fn = i < kFirstPeers ? "85" : "86";
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{fn, dir.path(), std::to_string(kEach)}, env));
  }
  Peer reader({"30", dir.path(), "300"}, env);
  for (auto& p : peers) ASSERT_EQ(p->line(), "ready");
  ASSERT_EQ(reader.line(), "ready");
  for (auto& p : peers) p->send("go\n");
  reader.send("go\n");

  std::set<std::string> first, second;
  for (int i = 0; i < kFirstPeers + kSecondPeers; ++i) {
    std::vector<std::string> got = peers[i]->rest();
    EXPECT_EQ(got.size(), size_t{kEach});
    for (const std::string& n : got) {
      EXPECT_EQ(n.size(), 10u) << n;
      EXPECT_TRUE((i < kFirstPeers ? first : second).insert(n).second)
          << "handed out twice: " << n;
    }
  }
  EXPECT_EQ(reader.line(), "bad 0");
  EXPECT_EQ(first.size(), size_t{kFirstPeers * kEach});
  EXPECT_EQ(second.size(), size_t{kSecondPeers * kEach});
  // Consecutive numbers, none skipped, and the stored counters at the last.
  EXPECT_EQ(*first.begin(), "0000001001");
  EXPECT_EQ(*first.rbegin(), "0000001240");
  EXPECT_EQ(*second.begin(), "0000500002");
  EXPECT_EQ(*second.rbegin(), "0000500240");
  EXPECT_EQ(on_disk(), customer("0000001240", "0000500240", "01", "02"));
}

// Another process's request under way: a request, a replacement and a read
// each wait for it and then go ahead.
TEST_F(CustioTest, CallsWaitForARequestUnderWayOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  store(customer("0000000041", "0000000007", "01", "01"));
  for (const char* fn : {"85", "40", "30"}) {
    Peer holder({"hold", dir.path()});
    ASSERT_EQ(holder.line(), "held");
    constexpr auto kHold = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    std::thread release([&] {
      std::this_thread::sleep_for(kHold);
      holder.end_input();
    });
    Record r = record(customer("0000000500", "0000000500"));
    EXPECT_EQ(call(fn, r), "000") << fn;
    auto waited = std::chrono::steady_clock::now() - t0;
    release.join();
    EXPECT_GE(waited, kHold) << fn;
    if (std::string(fn) == "85") {
      EXPECT_EQ(r.str(), customer("0000000042", "0000000007"));
    }
    if (std::string(fn) == "30") {
      EXPECT_EQ(r.str(), customer("0000000500", "0000000500"));
    }
    EXPECT_EQ(on_disk(), std::string(fn) == "85"
                             ? customer("0000000042", "0000000007")
                             : customer("0000000500", "0000000500"));
  }
}

// With a limit on the wait (KALVOIO_LOCK_WAIT_MS), a request that cannot
// get the file in time fails with 9/068 and changes nothing.
TEST_F(CustioTest, RequestGivesUpAfterTheWaitLimitOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::string c = customer("0000000041", "0000000007");
  store(c);
  Peer holder({"hold", dir.path()});
  ASSERT_EQ(holder.line(), "held");
  Peer asker({"85", dir.path(), "1"}, {"KALVOIO_LOCK_WAIT_MS=100"});
  ASSERT_EQ(asker.line(), "ready");
  asker.send("go\n");
  EXPECT_EQ(asker.line(), "rc 019 9/068");
  EXPECT_EQ(on_disk(), c);
}

// A process killed at any instant while it replaces the record leaves the
// old record or the new one, whole.
TEST_F(CustioTest, KilledReplacementLeavesAWholeRecordOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const std::string a(kLen, 'A'), bb(kLen, 'B');
  store(a);
  for (int i = 0; i < 10; ++i) {
    Peer writer({"40", dir.path()}, {"KALVOIO_SYNC=off"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * i));
    writer.kill_now();
    writer.finish();
    std::string now = on_disk();
    EXPECT_TRUE(now == a || now == bb) << "size " << now.size();
    // And the next process finds the file free.
    Record r = record(std::string(kLen, 'x'));
    EXPECT_EQ(call("30", r), "000");
    EXPECT_EQ(r.str(), now);
  }
}

// A process that used the library, let go of its files
// (kalvoio_cancel_all) and then forked: each child connects or opens
// afresh, and each request hands out a number of its own (accounts_peer
// forks 8 children a round).
TEST_F(CustioTest, ChildrenOfAProcessThatUsedTheLibraryHandOutTheirOwnNumbers) {
#ifdef _WIN32
  GTEST_SKIP() << "no fork";
#endif
  constexpr int kRounds = 10, kChildren = 8;
  Record r = record(customer("0000000100", "0000000007"));
  ASSERT_EQ(call("40", r), "000");
  Peer parent({"forks", dir.path(), std::to_string(kRounds)});
  std::vector<std::string> got = parent.rest();
  std::set<std::string> numbers;
  for (const std::string& n : got) {
    EXPECT_EQ(n.size(), 10u) << n;
    EXPECT_TRUE(numbers.insert(n).second) << "handed out twice: " << n;
  }
  EXPECT_EQ(got.size(), size_t{1 + kRounds * kChildren});
  EXPECT_EQ(*numbers.begin(), "0000000101");
  EXPECT_EQ(*numbers.rbegin(), "0000000181");
}

}  // namespace
