// Tests of kalvoio backup, restore and verify, run as the command while
// other processes (backup_peer, kalvoio lock, tool_holder) work on the
// files. The test process opens no data file through the engine; it looks
// at the copies through the command, and damages them through LMDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/lmdb/layout.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;
namespace layout = kalvoio::engine::layout;

using kalvoio::test_support::c_strings;
using kalvoio::test_support::has;
using kalvoio::test_support::slurp;
using kalvoio::test_support::spit;

// Our environment with the engine's syncs off (the tests' processes change
// files thousands of times), a map that holds the files' growth during a
// test from the start (what is tested here is the backup, not several
// processes adopting each other's growth) and `extra` on top.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> on_top = {"KALVOIO_SYNC=off",
                                     "KALVOIO_MAP_SIZE=67108864"};
  on_top.insert(on_top.end(), extra.begin(), extra.end());
  return kalvoio::test_support::child_env(on_top);
}

// A process running beside the test: standard input and output on pipes,
// standard error to a file the test shows when something fails.
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& err_path,
          std::vector<std::string> extra_env = {})
      : err_path_(err_path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> env = child_env(extra_env);
    std::vector<char*> argv = c_strings(args), envp = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(rc);
    }
  }
  ~Process() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads what the process has written so far, without waiting; returns
  // the last whole line seen up to now ("" if none yet).
  const std::string& drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
      all_.append(buf, static_cast<size_t>(n));
    }
    size_t nl = partial_.rfind('\n');
    if (nl != std::string::npos) {
      size_t start = partial_.rfind('\n', nl - 1);
      start = (nl == 0 || start == std::string::npos) ? 0 : start + 1;
      last_ = partial_.substr(start, nl - start);
      lines_ += static_cast<size_t>(
          std::count(partial_.begin(), partial_.begin() + nl + 1, '\n'));
      partial_.erase(0, nl + 1);
    }
    return last_;
  }
  size_t lines() const { return lines_; }
  // The next line, waiting up to 10 s for it.
  std::string line() {
    for (int i = 0; i < 10000; ++i) {
      size_t before = lines_;
      drain();
      if (lines_ > before) return last_;
      struct pollfd p = {stdout_, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
    return "";
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void say(const std::string& text) {
    EXPECT_EQ(::write(stdin_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Exit status (-1 when it did not exit normally); waits.
  int wait() {
    if (pid_ <= 0) return exit_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }
  // True once it has exited (then wait() returns at once).
  bool done() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  std::string err() const { return slurp(err_path_); }
  pid_t pid() const { return pid_; }
  // Everything it has written so far.
  std::string out() {
    drain();
    return all_;
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, exit_ = -1;
  std::string partial_, last_, all_;
  size_t lines_ = 0;
};

struct Result {
  int exit = -1;
  std::string out, err;
};

// 40-byte records: prime key (10), alternate key with duplicates (10),
// alternate key without (8), counter (12).
const char kDef[] = "--record-length 40 --key 0:10 --key 10:10:dup --key 20:8";

std::string record(int id) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "F%09dFILLER    M%07d%012d", id, id, 0);
  return std::string(buf, 40);
}
std::string counter_record(int w) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "CNT%-7dCOUNTER   C%07d%012d", w, w, 0);
  return std::string(buf, 40);
}
uint64_t counter_in(const std::string& rec) {
  return std::stoull(rec.substr(28, 12));
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kalvoio-backup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(data());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string data() const { return root_ + "/data"; }
  std::string dest() const { return root_ + "/dest"; }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  Result kv(std::vector<std::string> args) {
    args.insert(args.begin(), KALVOIO_TOOL);
    Process p(args, at(".err"));
    p.close_stdin();
    int exit = p.wait();
    Result r;
    r.exit = exit;
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // An indexed file of kDef holding `records`.
  void make_file(const std::string& path, const std::string& records) {
    Result r = kv({"create", path, "--record-length", "40", "--key", "0:10",
                   "--key", "10:10:dup", "--key", "20:8"});
    ASSERT_EQ(r.exit, 0) << r.err;
    if (records.empty()) return;
    spit(at(".in"), records);
    r = kv({"load", path, at(".in")});
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::remove(at(".in"));
  }

  // Every record of an indexed file, by prime key.
  std::map<std::string, std::string> records_of(const std::string& path) {
    std::map<std::string, std::string> m;
    Result r = kv({"unload", path, at(".out"), "--shared"});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::string all = slurp(at(".out"));
    fs::remove(at(".out"));
    for (size_t i = 0; i + 40 <= all.size(); i += 40)
      m[all.substr(i, 10)] = all.substr(i, 40);
    return m;
  }

  // The record count `kalvoio info` gives (it reads no record, so it does
  // not wait for a locked one).
  uint64_t count_of(const std::string& path) {
    Result r = kv({"info", path});
    size_t at = r.out.find("records:");
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 8));
  }

  std::unique_ptr<Process> peer(std::vector<std::string> args) {
    args.insert(args.begin(), BACKUP_PEER);
    std::string err = at(".peer" + std::to_string(peers_++));
    return std::make_unique<Process>(args, err);
  }

  // Runs the backup command while `peers` keep working, reading their
  // reports meanwhile (so none waits on a full pipe). `before` receives,
  // for each peer, the last change it reported before the backup started.
  Result backup_while(std::vector<std::unique_ptr<Process>>& peers,
                      std::vector<std::string> args,
                      std::vector<uint64_t>* before) {
    // Everyone under way first.
    for (auto& p : peers)
      for (int i = 0; i < 20; ++i) EXPECT_NE(p->line(), "") << p->err();
    before->clear();
    for (auto& p : peers) before->push_back(std::stoull(p->drain()));
    args.insert(args.begin(), KALVOIO_TOOL);
    Process b(args, at(".backup-err"));
    b.close_stdin();
    size_t during = 0;
    while (!b.done()) {
      for (auto& p : peers) p->drain();
      ::usleep(500);
    }
    for (auto& p : peers) {
      size_t lines = p->lines();
      p->line();  // still working after the backup
      during += p->lines() - lines;
    }
    EXPECT_GT(during, 0u);
    Result r;
    r.exit = b.wait();
    r.out = b.out();
    r.err = b.err();
    for (auto& p : peers) {
      p->close_stdin();
      EXPECT_EQ(p->wait(), 0) << p->err();
    }
    return r;
  }

  std::string root_;
  int peers_ = 0;
};

// ------------------------------------------------------------------ backup

// Four writers add records to two files, a loop rewrites a counter record
// under its lock, and another replaces a record-sequential file over and
// over: each file's copy holds every change reported done before the
// backup began, and the copies verify clean.
TEST_F(BackupTest, CopyHoldsEveryChangeReportedBeforeItBegan) {
  std::string filler;
  for (int i = 0; i < 20000; ++i) filler += record(i);
  make_file(data() + "/A.DAT", filler + counter_record(0));
  make_file(data() + "/B.DAT", filler);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, '0'));
  spit(data() + "/NOTES.TXT", "kept as it is");

  std::vector<std::unique_ptr<Process>> peers;
  const uint64_t kFirst[] = {1000000, 2000000, 3000000, 4000000};
  const char* kFile[] = {"/A.DAT", "/A.DAT", "/B.DAT", "/B.DAT"};
  for (int w = 0; w < 4; ++w)
    peers.push_back(
        peer({"write", data() + kFile[w], std::to_string(kFirst[w])}));
  peers.push_back(peer({"rewrite", data() + "/A.DAT", "CNT0"}));
  peers.push_back(peer({"seq", data() + "/CUSTOMER.DAT", "1120"}));
  std::vector<uint64_t> before;
  Result r = backup_while(peers, {"backup", data(), dest()}, &before);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "backed up 4 files")) << r.out;
  // Only the data files: no companion, no work directory left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest()))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"A.DAT", "B.DAT", "CUSTOMER.DAT",
                                          "NOTES.TXT"}));

  std::map<std::string, std::string> a = records_of(dest() + "/A.DAT");
  std::map<std::string, std::string> b = records_of(dest() + "/B.DAT");
  for (int w = 0; w < 4; ++w) {
    auto& copy = w < 2 ? a : b;
    uint64_t missing = 0;
    for (uint64_t n = kFirst[w]; n <= before[w]; ++n) {
      char key[16];
      std::snprintf(key, sizeof key, "P%09llu",
                    static_cast<unsigned long long>(n));
      missing += copy.count(key) == 0;
    }
    EXPECT_EQ(missing, 0u) << "writer " << w << " wrote up to " << before[w];
  }
  EXPECT_EQ(a.count("F000019999"), 1u);
  EXPECT_EQ(b.count("F000019999"), 1u);
  ASSERT_EQ(a.count("CNT0      "), 1u);
  EXPECT_GE(counter_in(a["CNT0      "]), before[4]);
  std::string customer = slurp(dest() + "/CUSTOMER.DAT");
  ASSERT_EQ(customer.size(), 1120u);
  EXPECT_GE(std::stoull(customer.substr(0, 12)), before[5]);
  EXPECT_EQ(slurp(dest() + "/NOTES.TXT"), "kept as it is");
  Result v = kv({"verify", dest()});
  EXPECT_EQ(v.exit, 0) << v.out << v.err;
  EXPECT_TRUE(has(v.out, "sound (4 files)")) << v.out;
}

// Writers advance a counter record in A.DAT and then in B.DAT, so that at
// any instant each writer's counter in A is its counter in B or one more.
// A.DAT is large, so its copy takes a while: copies taken one after the
// other would find B far ahead of A; one instant's copies agree.
TEST_F(BackupTest, ConsistentCopiesOfFilesChangedTogetherAgree) {
  std::string filler, counters;
  for (int i = 0; i < 150000; ++i) filler += record(i);
  for (int w = 0; w < 4; ++w) counters += counter_record(w);
  make_file(data() + "/A.DAT", filler + counters);
  make_file(data() + "/B.DAT", counters);

  std::vector<std::unique_ptr<Process>> peers;
  for (int w = 0; w < 4; ++w)
    peers.push_back(peer({"pair", data() + "/A.DAT", data() + "/B.DAT",
                          "CNT" + std::to_string(w)}));
  std::vector<uint64_t> before;
  Result r =
      backup_while(peers, {"backup", data(), dest(), "--consistent"}, &before);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "writers of indexed files held")) << r.out;

  std::map<std::string, std::string> a = records_of(dest() + "/A.DAT");
  std::map<std::string, std::string> b = records_of(dest() + "/B.DAT");
  for (int w = 0; w < 4; ++w) {
    char key[16];
    std::snprintf(key, sizeof key, "CNT%-7d", w);
    ASSERT_EQ(a.count(key), 1u);
    ASSERT_EQ(b.count(key), 1u);
    uint64_t in_a = counter_in(a[key]), in_b = counter_in(b[key]);
    EXPECT_GE(in_b, before[w]) << "writer " << w;
    EXPECT_TRUE(in_a == in_b || in_a == in_b + 1)
        << "writer " << w << ": A.DAT holds " << in_a << ", B.DAT " << in_b;
  }
  EXPECT_EQ(kv({"verify", dest()}).exit, 0);
}

// A consistent backup holds CUSTOMER.DAT against output opens until it is
// copied: a program that replaces the file meanwhile (as CUSTIO's "85"
// does) waits for the hold and never fails. The peer replaces the file
// without pause and stops at its first status other than "00".
TEST_F(BackupTest, OutputOpensWaitForAConsistentBackupsHold) {
  std::string records;
  for (int i = 0; i < 2000; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, '0'));
  std::vector<std::unique_ptr<Process>> peers;
  peers.push_back(peer({"seq", data() + "/CUSTOMER.DAT", "1120"}));
  for (int i = 0; i < 20; ++i)
    ASSERT_NE(peers[0]->line(), "") << peers[0]->err();
  for (int run = 0; run < 10; ++run) {
    std::vector<std::string> args = {KALVOIO_TOOL, "backup", data(), dest(),
                                     "--consistent"};
    Process b(args, at(".backup-err"));
    b.close_stdin();
    while (!b.done()) {
      peers[0]->drain();
      ::usleep(500);
    }
    ASSERT_EQ(b.wait(), 0) << "backup " << run << ": " << b.err();
    EXPECT_TRUE(has(b.out(), "record-sequential files held against output"))
        << b.out();
    ASSERT_FALSE(peers[0]->done()) << "the program replacing CUSTOMER.DAT "
                                      "stopped during backup "
                                   << run << ": " << peers[0]->err();
    ASSERT_NE(peers[0]->line(), "") << peers[0]->err();
  }
  peers[0]->close_stdin();
  EXPECT_EQ(peers[0]->wait(), 0) << peers[0]->err();
  EXPECT_EQ(kv({"verify", dest()}).exit, 0);
}

// A program that has one record-sequential file open for output and opens
// a second one for output before it closes the first: a consistent backup
// that finds the first busy waits for it holding none of the others, so
// the program's second open goes through and nothing waits on anything
// for ever (holding the second while waiting for the first, the backup
// and the program would each wait for the other until the lock wait ran
// out). The program opens the second once the backup is waiting.
TEST_F(BackupTest, AConsistentBackupWaitsForAWriterHoldingNothingItNeeds) {
  const std::string s1 = data() + "/S1.SEQ", s2 = data() + "/S2.SEQ";
  spit(s1, std::string(16, 'a'));
  spit(s2, std::string(16, 'b'));
  const std::vector<std::string> wait = {"KALVOIO_LOCK_WAIT_MS=60000"};
  Process writer({BACKUP_PEER, "seq2", s1, s2, "16"}, at(".writer"), wait);
  ASSERT_EQ(writer.line(), "holding") << writer.err();
  Process backup({KALVOIO_TOOL, "backup", data(), dest(), "--consistent",
                  "--sequential", "S1.SEQ:16", "--sequential", "S2.SEQ:16"},
                 at(".backup"), wait);
  backup.close_stdin();
  // The backup is waiting once it has S2.SEQ's lock file open (it came by
  // S1.SEQ first).
  const std::string fds = "/proc/" + std::to_string(backup.pid()) + "/fd";
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting && !backup.done(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec))
      waiting = waiting || fs::read_symlink(e.path(), ec) == s2 + "-lock";
    if (!waiting) ::usleep(5000);
  }
  ASSERT_TRUE(waiting) << "the backup never waited for S2.SEQ";
  writer.say("\n");
  EXPECT_EQ(writer.line(), "done") << writer.err();
  EXPECT_EQ(backup.wait(), 0) << backup.err();
  EXPECT_EQ(writer.wait(), 0) << writer.err();
  EXPECT_EQ(slurp(dest() + "/S1.SEQ"), std::string(16, '1'));
  EXPECT_EQ(slurp(dest() + "/S2.SEQ"), std::string(16, '2'));
}

// A first backup into a directory whose parents are missing makes them,
// and the sizes it reports are those its files take in place (the check's
// open gives an indexed copy its first map), as verify lists them.
TEST_F(BackupTest, BackupMakesItsDirectoryAndReportsSizesOnDisk) {
  std::string records;
  for (int i = 0; i < 50; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  make_file(data() + "/B.DAT", records);
  const std::string to = dest() + "/weekly/Mon";
  // As the command writes a size.
  auto size_text = [](uint64_t b) {
    return b >= (10u << 20)   ? std::to_string(b >> 20) + " MiB"
           : b >= (10u << 10) ? std::to_string(b >> 10) + " KiB"
                              : std::to_string(b) + " bytes";
  };
  Result r = kv({"backup", data(), to});
  ASSERT_EQ(r.exit, 0) << r.err;
  uint64_t total = 0;
  for (const char* name : {"A.DAT", "B.DAT"}) {
    const uint64_t bytes = fs::file_size(to + "/" + name);
    total += bytes;
    const std::string shown = size_text(bytes);
    EXPECT_TRUE(has(r.out, std::string(name) + " ")) << r.out;
    EXPECT_TRUE(has(r.out, shown)) << r.out << " lacks " << shown;
    Result v = kv({"verify", to});
    EXPECT_TRUE(has(v.out, shown)) << v.out;
  }
  EXPECT_TRUE(has(r.out, "(" + size_text(total) + ")")) << r.out;
}

// A backup whose copy is not sound replaces nothing: the older backup
// stays whole.
TEST_F(BackupTest, BackupOfADamagedFileLeavesTheOlderBackup) {
  std::string records;
  for (int i = 0; i < 500; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  make_file(data() + "/B.DAT", records);
  ASSERT_EQ(kv({"backup", data(), dest()}).exit, 0);
  std::string old_a = slurp(dest() + "/A.DAT");
  std::string old_b = slurp(dest() + "/B.DAT");

  make_file(data() + "/C.DAT", records);
  {  // An alternate key entry of B.DAT goes missing.
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, layout::kMaxDatabases);
    ASSERT_EQ(
        mdb_env_open(env, (data() + "/B.DAT").c_str(), MDB_NOSUBDIR, 0644), 0);
    MDB_txn* txn;
    MDB_dbi k2;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[2], 0, &k2), 0);
    MDB_cursor* c;
    MDB_val k, v;
    ASSERT_EQ(mdb_cursor_open(txn, k2, &c), 0);
    ASSERT_EQ(mdb_cursor_get(c, &k, &v, MDB_FIRST), 0);
    ASSERT_EQ(mdb_cursor_del(c, 0), 0);
    mdb_cursor_close(c);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  Result r = kv({"backup", data(), dest()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "B.DAT")) << r.err;
  EXPECT_TRUE(has(r.err, "nothing in")) << r.err;
  EXPECT_EQ(slurp(dest() + "/A.DAT"), old_a);
  EXPECT_EQ(slurp(dest() + "/B.DAT"), old_b);
  EXPECT_FALSE(fs::exists(dest() + "/C.DAT"));
  for (const auto& e : fs::directory_iterator(dest()))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// ------------------------------------------------------------------ verify

// Each case damages one file of a sound backup; verify names it, exits 1
// and says so in JSON too, while the other files stay sound.
TEST_F(BackupTest, VerifyFindsADamagedCopy) {
  std::string records;
  for (int i = 0; i < 3000; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, 'C'));
  ASSERT_EQ(kv({"backup", data(), dest()}).exit, 0);
  ASSERT_EQ(kv({"verify", dest()}).exit, 0);
  const std::string saved = at("saved");
  fs::copy(dest(), saved);

  // Deletes the last entry of database `db` of the copy of A.DAT, or the
  // entry `key`.
  auto drop_entry = [&](const char* db, const char* key = nullptr) {
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, layout::kMaxDatabases);
    ASSERT_EQ(mdb_env_open(env, (dest() + "/A.DAT").c_str(),
                           MDB_NOSUBDIR | MDB_NOLOCK, 0644),
              0);
    MDB_txn* txn;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, db, 0, &dbi), 0);
    MDB_cursor* c;
    MDB_val k, v;
    ASSERT_EQ(mdb_cursor_open(txn, dbi, &c), 0);
    if (key) {
      k = MDB_val{std::strlen(key), const_cast<char*>(key)};
      ASSERT_EQ(mdb_cursor_get(c, &k, &v, MDB_SET), 0);
    } else {
      ASSERT_EQ(mdb_cursor_get(c, &k, &v, MDB_LAST), 0);
    }
    ASSERT_EQ(mdb_cursor_del(c, 0), 0);
    mdb_cursor_close(c);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  };
  struct Case {
    const char* what;
    const char* file;
    std::function<void()> damage;
    const char* fault;
  };
  const Case cases[] = {
      {"a record-sequential file cut mid-record", "CUSTOMER.DAT",
       [&] { fs::resize_file(dest() + "/CUSTOMER.DAT", 1000); },
       "not a whole number"},
      {"an alternate key entry gone", "A.DAT",
       [&] { drop_entry(layout::kKeyDbNames[1]); }, "alternate key entry"},
      {"a record gone, its key entries left", "A.DAT",
       [&] { drop_entry(layout::kKeyDbNames[0]); },
       "alternate key entries without"},
      {"an indexed file cut short", "A.DAT",
       [&] { fs::resize_file(dest() + "/A.DAT", 16384); }, "damaged"},
      {"the stored definition gone", "A.DAT",
       [&] { drop_entry(layout::kMetaDb, layout::kMetaDefKey); }, "definition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest());
    fs::copy(saved, dest());
    c.damage();
    Result t = kv({"verify", dest()});
    EXPECT_EQ(t.exit, 1) << t.out;
    EXPECT_TRUE(has(t.out, "not sound (1 of 2 files")) << t.out;
    size_t at_file = t.out.find(c.file);
    ASSERT_NE(at_file, std::string::npos) << t.out;
    EXPECT_TRUE(has(t.out.substr(at_file), c.fault)) << t.out;

    Result j = kv({"verify", dest(), "--format", "json"});
    EXPECT_EQ(j.exit, 1);
    EXPECT_EQ(j.out.rfind("{\"directory\":", 0), 0u) << j.out;
    EXPECT_TRUE(has(j.out, "\"sound\":false,\"files\"")) << j.out;
    std::string entry =
        j.out.substr(j.out.find(std::string("\"name\":\"") + c.file + "\""));
    EXPECT_EQ(entry.find("\"sound\":false"),
              entry.find("\"sound\":"))  // this file's own verdict
        << j.out;
  }
}

// ------------------------------------------------------------------ restore

// While a program has a file open, restore refuses and changes nothing;
// once it has closed the file, restore puts the backup back, and the
// restored files work.
TEST_F(BackupTest, RestoreIsRefusedWhileAFileIsOpen) {
  std::string records;
  for (int i = 0; i < 1000; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  make_file(data() + "/B.DAT", records);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, 'B'));
  ASSERT_EQ(kv({"backup", data(), dest()}).exit, 0);
  // The practice works on: more records, a new customer record.
  std::string more;
  for (int i = 1000; i < 1500; ++i) more += record(i);
  spit(at("more"), more);
  ASSERT_EQ(kv({"load", data() + "/B.DAT", at("more")}).exit, 0);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, 'A'));
  auto b_now = records_of(data() + "/B.DAT");
  ASSERT_EQ(b_now.size(), 1500u);

  auto refused = [&](const char* why) {
    Result r = kv({"restore", dest(), data()});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(has(r.err, "B.DAT " + std::string(why))) << r.err;
    EXPECT_TRUE(has(r.err, "nothing restored")) << r.err;
    EXPECT_EQ(count_of(data() + "/B.DAT"), 1500u);
    EXPECT_EQ(slurp(data() + "/CUSTOMER.DAT"), std::string(1120, 'A'));
  };
  {
    Process lock({KALVOIO_TOOL, "lock", data() + "/B.DAT", "F000000001"},
                 at(".lock-err"));
    ASSERT_EQ(lock.line(), "locked") << lock.err();
    refused("is open");
  }
  // A program that has opened the file and closed it again keeps nothing
  // of it: it does not stand in the way.
  Process holder({TOOL_HOLDER, data() + "/B.DAT"}, at(".holder-err"));
  ASSERT_EQ(holder.line(), "closed") << holder.err();
  Result r = kv({"restore", dest(), data()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "restored 3 files")) << r.out;
  EXPECT_EQ(records_of(data() + "/B.DAT"), records_of(dest() + "/B.DAT"));
  EXPECT_EQ(records_of(data() + "/B.DAT").size(), 1000u);
  EXPECT_EQ(slurp(data() + "/CUSTOMER.DAT"), std::string(1120, 'B'));
  // The restored files are the practice's files again: they take changes
  // and stay sound.
  ASSERT_EQ(kv({"load", data() + "/B.DAT", at("more")}).exit, 0);
  EXPECT_EQ(records_of(data() + "/B.DAT").size(), 1500u);
  Result v = kv({"verify", data()});
  EXPECT_EQ(v.exit, 0) << v.out;
}

// A backup that is not sound is not restored.
TEST_F(BackupTest, RestoreRefusesADamagedBackup) {
  std::string records;
  for (int i = 0; i < 100; ++i) records += record(i);
  make_file(data() + "/A.DAT", records);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, 'B'));
  ASSERT_EQ(kv({"backup", data(), dest()}).exit, 0);
  fs::resize_file(dest() + "/CUSTOMER.DAT", 1119);
  spit(data() + "/CUSTOMER.DAT", std::string(1120, 'A'));
  Result r = kv({"restore", dest(), data()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "CUSTOMER.DAT")) << r.err;
  EXPECT_EQ(slurp(data() + "/CUSTOMER.DAT"), std::string(1120, 'A'));
}

}  // namespace
