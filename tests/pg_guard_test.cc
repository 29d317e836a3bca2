// What guards a change on the server when the session that holds the guard
// ends in the middle of a call: the request lock of a counter request, a
// record lock before a locked rewrite, an exclusive open before its
// changes. Helper processes (accounts_peer, pg_peer) are stopped at a
// pause point of the storage (KALVOIO_TEST_PAUSE), the guard's session is
// ended on the server, a second caller goes ahead, and then the first one
// goes on: its change must fail with class 9 and the second caller's
// number, record or open stays its own. Also the other surprises a
// server's sessions can bring: a lock wait cut short, the role's
// timeouts, the server's notices, a tool's lock lost, names that are not
// UTF-8.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/file.h"
#include "tests/engine_mp_harness.h"
#include "tests/pg_server.h"
#include "tests/pg_test_util.h"

namespace kalvoio::pgtest {
namespace {

using engine::Change;
using engine::Entry;
using engine::Seek;
using engine::to_string;
using testing::PgServer;

PgServer* g_server = nullptr;

// Is the process stopped (at its pause point)? Waits up to 30 s.
bool stopped(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() &&
        stat[close + 2] == 'T')
      return true;
    usleep(10000);
  }
  return false;
}

class PgGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PgServer::unavailable().empty()) return;
    g_server = new PgServer;
    std::string why;
    if (!g_server->start(false, true, &why)) {
      ADD_FAILURE() << why;
      delete g_server;
      g_server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    std::string why = PgServer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(g_server, nullptr);
    uri_ = g_server->uri();
    // The server creates files only in the practice's directories.
    ASSERT_TRUE(make_dirs(uri_, {"/guard1", "/guard2", "/g", "/many", "/w",
                                 "/timeouts", "/t", "/u", "/n"}));
  }

  // One value of a query run as the server's superuser.
  static std::string query(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(g_server->psql(sql + ";\n", "kalvoio", "postgres", &out))
        << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits (up to 30 s) until `sql` gives `want`.
  static bool until(const std::string& sql, const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      if (query(sql) == want) return true;
      usleep(100000);
    }
    return false;
  }
  // Ends the sessions that hold a request lock; how many.
  static int end_request_lock_sessions() {
    return std::atoi(
        query("SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE "
              "locktype = 'advisory' AND objid = 4 AND objsubid = 2 AND "
              "granted")
            .c_str());
  }
  static constexpr const char* kRequestLocks =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid "
      "= 4 AND objsubid = 2";
  std::vector<std::string> env(const std::string& pause = "") const {
    std::vector<std::string> e{"KALVOIO_STORAGE=" + uri_};
    if (!pause.empty()) e.push_back("KALVOIO_TEST_PAUSE=" + pause);
    return e;
  }
  // A counter request in a process of its own, started.
  std::unique_ptr<mp::Peer> asker(const std::string& dir,
                                  const std::string& pause = "") const {
    auto p = std::make_unique<mp::Peer>(
        std::vector<std::string>{"85", dir, "1"}, env(pause), ACCOUNTS_PEER);
    EXPECT_EQ(p->reply(), "ready");
    p->send("go");
    return p;
  }
  void put(const std::string& dir, const std::string& counter) const {
    mp::Peer p({"put", dir, counter}, env(), ACCOUNTS_PEER);
    EXPECT_EQ(p.reply(), "000");
  }

  // Makes the indexed file `path` on the server holding one record, "A".
  void make_file_of_record_a(const std::string& path) {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri_, path, indexed_def(), OpenMode::kOutput,
                                  sharing('x'), &f)),
              "00");
    uint64_t locked = 0;
    bool wait = false;
    ASSERT_EQ(to_string(f->change(Change::kWrite, rec("A", "x", "u1").data(),
                                  {}, &locked, &wait)),
              "00");
    f->close();
  }

  std::string uri_;
};

// A counter request whose request lock went with its session, stopped
// after its read (at the open that would write) or just before its
// commit: a second request takes the lock meanwhile and hands out the next
// number; the first one then fails with 9/079 ("019") and hands out
// nothing, and the counter goes on from the second one's number.
TEST_F(PgGuardTest, ARequestWhoseLockWentHandsOutNothing) {
  struct Case {
    const char* pause;
    bool second_waits;  // for the first one's open to end
  };
  int n = 0;
  for (const Case& c : {Case{"open:2", false}, Case{"commit", true}}) {
    SCOPED_TRACE(c.pause);
    const std::string dir = "/guard" + std::to_string(++n) + "/";
    put(dir, "0000000100");
    auto first = asker(dir, c.pause);
    ASSERT_TRUE(stopped(first->pid()));
    ASSERT_EQ(end_request_lock_sessions(), 1);
    ASSERT_TRUE(until(kRequestLocks, "0"));
    auto second = asker(dir);
    if (c.second_waits) {
      // It has the request lock and waits for the first one's open.
      ASSERT_TRUE(until(std::string(kRequestLocks) + " AND granted", "1"));
      ASSERT_TRUE(
          until("SELECT count(*) FROM pg_locks WHERE locktype = "
                "'advisory' AND objid = 1 AND objsubid = 2 AND "
                "NOT granted",
                "1"));
      EXPECT_FALSE(second->has_output(300));
    } else {
      EXPECT_EQ(second->reply(), "0000000101");
    }
    ::kill(first->pid(), SIGCONT);
    EXPECT_EQ(first->reply(), "rc 019 9/079");
    if (c.second_waits) {
      EXPECT_EQ(second->reply(), "0000000101");
    }
    EXPECT_EQ(asker(dir)->reply(), "0000000102");
  }
}

// A record lock and an exclusive open live on the session that makes the
// change they guard: a holder stopped before its rewrite (or its write),
// whose session is ended, cannot change the record (the file) that a
// second open has locked (opened) and changed meanwhile.
TEST_F(PgGuardTest, ARecordLockAndAnExclusiveOpenGoWithTheirSession) {
  ASSERT_NO_FATAL_FAILURE(make_file_of_record_a("/g/L.DAT"));
  struct Case {
    const char* what;
    std::vector<std::string> first;  // up to the change that stops
    std::string stops;
    std::vector<std::string> second;
    std::string path;
    std::string expect;  // the file's records, by prime key and data
  };
  const Case cases[] = {
      {"record lock",
       {"open /g/L.DAT io w", "lock A"},
       "rewrite A x u1 first",
       {"open /g/L.DAT io w", "lock A", "rewrite A x u1 second", "close"},
       "/g/L.DAT",
       "A second;"},
      {"exclusive open",
       {"open /g/X.DAT o x"},
       "write A x u1",
       {"open /g/X.DAT o x", "write B x u2", "close"},
       "/g/X.DAT",
       "B ;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp::Peer first({uri_ + "&application_name=kalvoio-first"},
                   {"KALVOIO_TEST_PAUSE=change"});
    for (const std::string& line : c.first) ASSERT_EQ(first.cmd(line), "00");
    first.send(c.stops);
    ASSERT_TRUE(stopped(first.pid()));
    ASSERT_EQ(g_server->terminate_sessions("kalvoio-first"), 1);
    mp::Peer second({uri_});
    for (const std::string& line : c.second)
      ASSERT_EQ(second.cmd(line), "00") << line;
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.reply(), "9/079");
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri_, c.path, indexed_def(), OpenMode::kInput,
                                  sharing('-'), &f)),
              "00");
    std::string all;
    Entry e;
    ASSERT_TRUE(f->begin_read().ok());
    for (Status s = f->seek(0, Seek::kFirst, nullptr, 0, 0, &e); s.ok();
         s = f->seek(0, Seek::kNext, nullptr, 0, 0, &e)) {
      std::string data(e.record + 14, e.record_length - 14);
      data.erase(data.find_last_not_of(' ') + 1);
      all += std::string(e.record, 1) + " " + data + ";";
    }
    f->end_read();
    EXPECT_EQ(all, c.expect);
    f->close();
  }
}

// Beside 8 processes asking for numbers, the session of whichever holds
// the request lock is ended again and again (40 times; 480 in the long
// run): no number is handed out twice, and none is refused for the
// file's sharing (each waits for the one under way). Prints the figures.
TEST_F(PgGuardTest, ManyEndedRequestLockSessionsHandOutNoNumberTwice) {
  const char* long_run = std::getenv("KALVOIO_LONG");
  const int terminations = long_run && long_run[0] == '1' ? 480 : 40;
  constexpr int kAskers = 8;
  const std::string dir = "/many/";
  put(dir, "0000000100");
  std::vector<std::unique_ptr<mp::Peer>> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.push_back(std::make_unique<mp::Peer>(
        std::vector<std::string>{"85", dir, "0"}, env(), ACCOUNTS_PEER));
    ASSERT_EQ(askers.back()->reply(), "ready");
  }
  for (auto& a : askers) a->send("go");
  const int64_t t0 = mp::now_ms();
  int ended = 0;
  while (ended < terminations && mp::now_ms() - t0 < 600000) {
    ended += end_request_lock_sessions();
    usleep(20000);  // numbers are handed out between the ends
  }
  for (auto& a : askers) a->send("stop");
  std::multiset<std::string> numbers;
  std::set<std::string> distinct;
  std::map<std::string, int> failures;
  for (auto& a : askers) {
    std::string line;
    while (a->next_line(&line, mp::Peer::kReplyLimitMs)) {
      if (line.rfind("rc ", 0) == 0) {
        ++failures[line];
        continue;
      }
      numbers.insert(line);
      distinct.insert(line);
    }
  }
  const size_t twice = numbers.size() - distinct.size();
  std::printf(
      "%d request-lock sessions ended in %lld ms; %zu numbers "
      "handed out, %zu of them more than once\n",
      ended, static_cast<long long>(mp::now_ms() - t0), numbers.size(), twice);
  for (const auto& [what, count] : failures)
    std::printf("  %d calls answered %s\n", count, what.c_str());
  EXPECT_EQ(ended, terminations);
  EXPECT_EQ(twice, 0u);
  // A request waits for the one under way, also for one whose lock went:
  // none is refused for the file's sharing.
  EXPECT_EQ(failures.count("rc 019 9/065"), 0u);
  EXPECT_GT(numbers.size(), 0u);
  // The counter stands at the last number handed out.
  mp::Peer last({"85", dir, "1"}, env(), ACCOUNTS_PEER);
  ASSERT_EQ(last.reply(), "ready");
  last.send("go");
  std::string next = last.reply();
  ASSERT_FALSE(distinct.empty());
  EXPECT_GT(next, *distinct.rbegin());
  for (const std::string& n : distinct)
    for (const char ch : n) ASSERT_TRUE(ch >= '0' && ch <= '9') << n;
}

// A wait for a record lock whose session is ended meanwhile: 9/079 (the
// connection is gone), not 9/068 (locked by another user).
TEST_F(PgGuardTest, ALockWaitOnALostConnectionReportsTheLoss) {
  ASSERT_NO_FATAL_FAILURE(make_file_of_record_a("/w/W.DAT"));
  mp::Peer holder({uri_});
  ASSERT_EQ(holder.cmd("open /w/W.DAT io w"), "00");
  ASSERT_EQ(holder.cmd("lock A"), "00");
  Status failure;
  engine::Storage* st = engine::pg_storage(
      (uri_ + "&application_name=kalvoio-waiter").c_str(), &failure);
  ASSERT_TRUE(st);
  FileDef def = indexed_def();
  const std::string path = "/w/W.DAT";
  def.path_area = path.data();
  def.path_area_length = path.size();
  engine::File f;
  ASSERT_EQ(to_string(f.open(def, OpenMode::kInputOutput, st)), "00");
  f.set_retry_on_lock(true);
  std::thread end_it([] {
    // Once the wait is under way.
    until(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
        "objsubid = 1 AND NOT granted",
        "1");
    g_server->terminate_sessions("kalvoio-waiter");
  });
  std::string r = rec("A", "", "");
  EXPECT_EQ(to_string(f.read(0, r.data(), true)), "9/079");
  end_it.join();
  f.close();
}

// The role's (or the server's) timeouts do not cut the library's waits
// short, nor end its idle sessions: a counter request waits for the one
// under way as long as the lock-wait setting says (here: no limit), and
// an open idle longer than idle_session_timeout still works.
TEST_F(PgGuardTest, TheRolesTimeoutsCutNoWaitShort) {
  query("ALTER ROLE kalvoio_app SET statement_timeout = '200ms'");
  query("ALTER ROLE kalvoio_app SET lock_timeout = '100ms'");
  query("ALTER ROLE kalvoio_app SET idle_session_timeout = '300ms'");
  query(
      "ALTER ROLE kalvoio_app SET idle_in_transaction_session_timeout = "
      "'300ms'");
  const std::string dir = "/timeouts/";
  put(dir, "0000000100");
  {
    mp::Peer holder({"hold", dir}, env(), ACCOUNTS_PEER);
    ASSERT_EQ(holder.reply(), "held");
    auto a = asker(dir);
    EXPECT_FALSE(a->has_output(1000));  // waits beyond every timeout
    holder.close_input();
    EXPECT_EQ(a->reply(), "0000000101");
  }
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /timeouts/I.DAT o x"), "00");
  ASSERT_EQ(p.cmd("write A x u1"), "00");
  usleep(800000);
  EXPECT_EQ(p.cmd("write B y u2"), "00");
  EXPECT_EQ(p.cmd("close"), "00");
  query("ALTER ROLE kalvoio_app RESET ALL");
}

// The server's notices and warnings (a server stopped at once tells every
// session) are not printed on the application's standard error.
TEST_F(PgGuardTest, TheServersNoticesAreNotPrinted) {
  const std::string err = g_server->directory() + "/peer-stderr";
  {
    mp::Peer p({uri_, "stderr", err});
    ASSERT_EQ(p.cmd("open /n/N.DAT o x"), "00");
    ASSERT_EQ(p.cmd("write A x u1"), "00");
    ASSERT_TRUE(g_server->stop(true));
    EXPECT_EQ(p.cmd("write B x u2"), "9/079");
    EXPECT_EQ(p.cmd("close"), "00");
  }
  ASSERT_TRUE(g_server->restart());
  std::ifstream f(err);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "");
}

// kalvoio lock whose lock went with its session during the hold: says so
// and exits 1.
TEST_F(PgGuardTest, TheLockToolSaysWhenItsLockWasLost) {
  ASSERT_NO_FATAL_FAILURE(make_file_of_record_a("/t/T.DAT"));
  for (bool end_session : {false, true}) {
    SCOPED_TRACE(end_session ? "session ended" : "kept");
    mp::Peer tool(
        {"-c", "exec " KALVOIO_TOOL " lock /t/T.DAT A 2>&1"},
        {"KALVOIO_STORAGE=" + uri_ + "&application_name=kalvoio-tool"},
        "/bin/sh");
    ASSERT_EQ(tool.reply(), "locked");
    if (end_session) {
      ASSERT_GE(g_server->terminate_sessions("kalvoio-tool"), 1);
    }
    tool.close_input();
    std::string rest, line;
    while (tool.next_line(&line, mp::Peer::kReplyLimitMs)) rest += line + "\n";
    int st = tool.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), end_session ? 1 : 0) << rest;
    EXPECT_EQ(rest.find("the lock was lost") != std::string::npos, end_session)
        << rest;
  }
}

// Names that are not UTF-8 are files of their own, found again and listed
// by their bytes; a UTF-8 name is stored as itself (as names were before),
// and none meets another.
TEST_F(PgGuardTest, NamesThatAreNotUtf8) {
  const std::vector<std::string> dirs = {
      "/u/\xff\xfe",      // bytes that begin no character
      "/u/\xef\x9f\xbf",  // the character that stands for 0xff
      "/u/\xff",          //
      "/u/\xc3\xa9",      // é
      "/u/\xe2\x82",      // a character cut short
  };
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  for (const std::string& d : dirs) {
    std::string why;
    ASSERT_TRUE(engine::make_directory(d.c_str(), &why, st).ok()) << why;
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri_, dirs[i] + "/A.DAT", indexed_def(),
                                  OpenMode::kOutput, sharing('x'), &f)),
              "00")
        << i;
    uint64_t locked = 0;
    bool wait = false;
    std::string data = "file" + std::to_string(i);
    ASSERT_EQ(
        to_string(f->change(Change::kWrite, rec("A", "x", "u1", data).data(),
                            {}, &locked, &wait)),
        "00");
    f->close();
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri_, dirs[i] + "/A.DAT", indexed_def(),
                                  OpenMode::kInput, sharing('-'), &f)),
              "00");
    Entry e;
    ASSERT_TRUE(f->begin_read().ok());
    ASSERT_TRUE(f->seek(0, Seek::kFirst, nullptr, 0, 0, &e).ok());
    EXPECT_EQ(std::string(e.record + 14, 5), "file" + std::to_string(i));
    f->end_read();
    f->close();
    std::vector<engine::DirectoryFile> files;
    std::string why;
    ASSERT_EQ(to_string(st->list(dirs[i].c_str(), &files, &why)), "00") << why;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "A.DAT");
  }
  std::vector<engine::DirectoryFile> files;
  std::string why;
  ASSERT_EQ(to_string(st->list("/u", &files, &why)), "00");
  EXPECT_TRUE(files.empty());
  // A file whose own name is not UTF-8 is listed by its bytes.
  {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri_, "/u/B\xfe.DAT", indexed_def(),
                                  OpenMode::kOutput, sharing('x'), &f)),
              "00");
    f->close();
  }
  ASSERT_EQ(to_string(st->list("/u", &files, &why)), "00");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "B\xfe.DAT");
  EXPECT_EQ(query("SELECT count(*) FROM kalvoio.catalog WHERE path = "
                  "'/u/\xc3\xa9/A.DAT'"),
            "1");
}

}  // namespace
}  // namespace kalvoio::pgtest
