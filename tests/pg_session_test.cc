// The PostgreSQL storage when sessions and the network fail: a killed
// holder's locks, a dead holder's locks within a bound, a lost session
// taken up again by the next call, a session ended in the middle of a
// browse and of a locked rewrite, a server stopped in the middle of writes,
// and a workstation that loses its network (in network namespaces of the
// test's own). On a throwaway server of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/pg_storage_fixture.h"

namespace kalvoio::pgtest {
namespace {

// Between processes: a lock held by a helper refuses and then, when the
// helper is killed, the server frees it.
TEST_F(PgStorageTest, AKilledProcessReleasesItsLocks) {
  make_with_one_record("/p/KILL.DAT");
  auto a = open("/p/KILL.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /p/KILL.DAT io w"), "00");
  ASSERT_EQ(p.cmd("lock A"), "00");
  EXPECT_EQ(a->try_lock(e.identity), LockCheck::kLocked);
  EXPECT_FALSE(a->wait_lock(e.identity, false, 50));
  p.kill9();
  // The wait has no limit: it ends when the server has ended the session.
  EXPECT_TRUE(a->wait_lock(e.identity, true, -1));
}

// How soon another process gets a record lock whose holder died: killed
// (its socket closes, the server ends the session at once) or its session
// ended on the server. Timed from the kill to the lock granted to a waiter
// whose wait is limited only by the bound, which is far above what it
// takes (printed).
TEST_F(PgStorageTest, ADeadHoldersLocksGoWithinABoundedTime) {
  make_with_one_record("/p/GONE.DAT");
  auto a = open("/p/GONE.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  constexpr int64_t kBoundMs = 10000;
  for (const char* how : {"SIGKILL of the process", "its session ended"}) {
    // The helper's sessions have an application name of their own, so
    // that only they are ended.
    mp::Peer p({uri_ + "&application_name=kalvoio-holder"});
    ASSERT_EQ(p.cmd("open /p/GONE.DAT io w"), "00");
    ASSERT_EQ(p.cmd("lock A"), "00");
    ASSERT_EQ(a->try_lock(e.identity), LockCheck::kLocked);
    const int64_t t0 = mp::now_ms();
    if (how[0] == 'S')
      p.kill9();
    else
      ASSERT_EQ(g_server->terminate_sessions("kalvoio-holder"), 1);
    const bool got = a->wait_lock(e.identity, true, kBoundMs);
    const int64_t took = mp::now_ms() - t0;
    std::printf("lock free %lld ms after %s\n", static_cast<long long>(took),
                how);
    EXPECT_TRUE(got) << how;
    EXPECT_LT(took, kBoundMs) << how;
    a->release_locks();
  }
}

// A lost session costs no more than the call in flight: the next call
// connects again, takes the open's sharing again and goes on from its
// position; what was answered "00" is there; the record locks are gone,
// and a change of a record the open had locked is refused until it is
// locked again.
TEST_F(PgStorageTest, ALostSessionIsTakenUpAgainByTheNextCall) {
  setenv("KALVOIO_RECONNECT_MS", "30000", 1);
  engine::reload_settings_for_tests();
  make_with_one_record("/p/LOST.DAT");
  auto a = open("/p/LOST.DAT", OpenMode::kInputOutput);
  auto b = open("/p/LOST.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(a && b);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  const uint64_t ida = e.identity;
  ASSERT_EQ(a->try_lock(ida), LockCheck::kFree);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("B", "x", "u2")), "02");
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /p/LOST.DAT io w"), "00");
  EXPECT_EQ(p.cmd("lock A"), "9/068");
  // An open that had its file to itself cannot know what others did while
  // it had no session.
  make_with_one_record("/p/ALONE.DAT");
  auto alone = open("/p/ALONE.DAT", OpenMode::kInputOutput, 'x');
  ASSERT_TRUE(alone);

  // Every session of the application ended between calls (this process's
  // one for its three opens, and the helper's): each open's next call
  // finds it out before it sends anything, and goes on.
  ASSERT_GE(end_sessions(), 2);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("C", "x", "u3")), "02");
  EXPECT_EQ(to_string(alone->begin_read()), "9/079");
  EXPECT_EQ(change(alone.get(), Change::kWrite, rec("B", "x", "u2")), "9/079");
  EXPECT_EQ(to_string(alone->close()), "00");
  EXPECT_EQ(order(b.get(), 0),
            (std::vector<std::string>{"A     ", "B     ", "C     "}));
  // A's lock went with the session: the helper takes it, and a's rewrite
  // under the lock it believed it held is refused with the loss.
  EXPECT_EQ(to_string(a->check_locks()), "9/079");
  EXPECT_EQ(p.cmd("lock A"), "00");
  struct Mine {
    uint64_t id;
  } mine{ida};
  engine::ChangeLockTest held;  // the engine's test: its own lock passes
  held.ctx = &mine;
  held.test = [](void* c, uint64_t id) {
    return id == static_cast<Mine*>(c)->id ? LockCheck::kFree
                                           : LockCheck::kLocked;
  };
  uint64_t locked = 0;
  bool wait = true;
  std::string r = rec("A", "x", "u1", "by a");
  EXPECT_EQ(
      to_string(a->change(Change::kRewrite, r.data(), held, &locked, &wait)),
      "9/079");
  EXPECT_EQ(a->try_lock(ida), LockCheck::kLocked);
  EXPECT_EQ(p.cmd("close"), "00");
  // Locked again: the rewrite is made.
  EXPECT_EQ(a->try_lock(ida), LockCheck::kFree);
  EXPECT_EQ(to_string(a->check_locks()), "00");
  EXPECT_EQ(
      to_string(a->change(Change::kRewrite, r.data(), held, &locked, &wait)),
      "02");
  a->release_locks();

  // A browse across a server restart goes on from its position.
  ASSERT_TRUE(b->begin_read().ok());
  ASSERT_TRUE(b->seek(0, Seek::kFirst, nullptr, 0, 0, &e).ok());
  EXPECT_EQ(std::string(e.record, 6), "A     ");
  b->end_read();
  ASSERT_TRUE(g_server->stop());
  ASSERT_TRUE(g_server->restart());
  ASSERT_EQ(to_string(b->begin_read()), "00");
  ASSERT_EQ(to_string(b->seek(0, Seek::kNext, nullptr, 0, 0, &e)), "00");
  EXPECT_EQ(std::string(e.record, 6), "B     ");
  b->end_read();

  // A server that is down for a moment: the call waits for it.
  ASSERT_TRUE(g_server->stop(true));
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_server->restart();
  });
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("D", "x", "u4")), "02");
  later.join();

  // Another program took the file meanwhile: the open's calls say so
  // (9/065) until it has let go, then go on.
  ASSERT_GE(end_sessions(), 1);
  mp::Peer q({uri_});
  EXPECT_EQ(q.cmd("open /p/LOST.DAT io x"), "00");
  EXPECT_EQ(to_string(b->begin_read()), "9/065");
  EXPECT_EQ(to_string(b->begin_read()), "9/065");
  EXPECT_EQ(q.cmd("close"), "00");
  EXPECT_EQ(count(b.get()), 4u);

  // A server that stays down: after the reconnect bound, 9/079; once it
  // is back, the next call goes on.
  setenv("KALVOIO_RECONNECT_MS", "300", 1);
  engine::reload_settings_for_tests();
  ASSERT_TRUE(g_server->stop());
  EXPECT_EQ(open_status("/p/LOST.DAT", OpenMode::kInput, '-'), "9/079");
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("E", "x", "u5")), "9/079");
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("E", "x", "u5")), "9/079");
  ASSERT_TRUE(g_server->restart());
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("E", "x", "u5")), "02");
  EXPECT_EQ(count(b.get()), 5u);
}

// A session ended in the middle of a browse and before a rewrite under the
// record's lock: the browse goes on, the rewrite is refused with the loss
// (the lock went with the session) and not made, and the lock is free.
TEST_F(PgStorageTest, SessionEndedDuringABrowseAndALockedRewrite) {
  auto a = open("/p/MID.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  for (const char* pk : {"A", "B", "C"})
    EXPECT_EQ(
        change(a.get(), Change::kWrite, rec(pk, "x", std::string("u") + pk)),
        std::string(pk) == "A" ? "00" : "02");
  a->close();
  a = open("/p/MID.DAT", OpenMode::kInputOutput);
  auto other = open("/p/MID.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && other);
  Entry e;
  ASSERT_TRUE(a->begin_read().ok());
  ASSERT_TRUE(a->seek(1, Seek::kFirst, nullptr, 0, 0, &e).ok());
  a->end_read();
  ASSERT_TRUE(a->begin_read().ok());
  ASSERT_TRUE(a->seek(1, Seek::kNext, nullptr, 0, 0, &e).ok());
  const uint64_t id = e.identity;
  ASSERT_EQ(a->try_lock(id), LockCheck::kFree);
  a->end_read();
  ASSERT_GE(end_sessions(), 1);  // the one session of both opens
  ASSERT_TRUE(a->begin_read().ok());
  EXPECT_EQ(to_string(a->seek(1, Seek::kNext, nullptr, 0, 0, &e)), "00");
  EXPECT_EQ(std::string(e.record, 6), "C     ");
  a->end_read();
  EXPECT_EQ(change(a.get(), Change::kRewrite, rec("B", "y", "uB", "lost")),
            "9/079");
  a->close();
  other->close();
  auto b = open("/p/MID.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(b);
  EXPECT_EQ(read(b.get(), 0, pad("B", 6), &e), rec("B", "x", "uB"));
  EXPECT_EQ(b->try_lock(id), LockCheck::kFree);
}

// The server stopped while a helper writes record after record: every
// write it was told was done is there after the restart.
TEST_F(PgStorageTest, ServerStoppedMidWriteLosesNothingReportedDone) {
  auto a = open("/p/MANY.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  a->close();
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /p/MANY.DAT io w"), "00");
  p.send("writemany 100000 1000000");
  std::vector<std::string> done;
  std::string line, last;
  while (done.size() < 300 && p.next_line(&line, 30000)) {
    ASSERT_EQ(line[0], '0') << line;  // "00" or "02": done
    done.push_back(line.substr(3));
  }
  ASSERT_TRUE(g_server->stop());
  while (p.next_line(&line, 30000)) {
    last = line;
    if (line[0] != '0') break;
    done.push_back(line.substr(3));
  }
  EXPECT_EQ(last.substr(0, 6), "9/079 ");
  ASSERT_TRUE(g_server->restart());
  a = open("/p/MANY.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(a);
  Entry e;
  size_t missing = 0;
  for (const std::string& pk : done)
    if (read(a.get(), 0, pad(pk, 6), &e).size() != kRecLen) ++missing;
  EXPECT_EQ(missing, 0u);
  uint64_t n = count(a.get());
  // At most the write under way when the server stopped was committed
  // without its answer.
  EXPECT_GE(n, done.size());
  EXPECT_LE(n, done.size() + 1);
}
// Two network namespaces of the test's own joined by a veth pair: the
// server in one, a workstation in the other; nothing in them reaches any
// other network. Removed when the object goes.
class Network {
 public:
  Network() {
    const std::string id = std::to_string(::getpid());
    server_ = "kvs-" + id;
    client_ = "kvc-" + id;
    server_if_ = "kvs" + id;
    client_if_ = "kvc" + id;
  }
  ~Network() {
    for (const std::string* n : {&server_, &client_})
      std::system(("/usr/sbin/ip netns del " + *n + " 2>/dev/null").c_str());
  }
  // "" or why not.
  std::string make() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (::access("/usr/sbin/ip", X_OK) != 0) return "ip (iproute2) not found";
    const std::string s = "/usr/sbin/ip -n " + server_ + " ",
                      c = "/usr/sbin/ip -n " + client_ + " ";
    const std::string steps[] = {
        "/usr/sbin/ip netns add " + server_,
        "/usr/sbin/ip netns add " + client_,
        s + "link add " + server_if_ + " type veth peer name " + client_if_ +
            " netns " + client_,
        s + "addr add " + kServerAddress + "/30 dev " + server_if_,
        c + "addr add 10.213.0.2/30 dev " + client_if_,
        s + "link set lo up",
        c + "link set lo up",
        s + "link set " + server_if_ + " up",
        c + "link set " + client_if_ + " up",
    };
    for (const std::string& step : steps)
      if (std::system((step + " 2>&1").c_str()) != 0)
        return "cannot set up the test network: " + step;
    return "";
  }
  // The workstation gone from the network: its address goes, so that it
  // sends nothing more and drops what comes for it (no FIN, no RST, no
  // ICMP). The link stays up: the server's probes leave its side as they
  // would on a real network, and go unanswered. (A link taken down would
  // drop them at the server's own interface, which the kernel does not
  // count as an unanswered probe.)
  bool cut() {
    return std::system(
               ("/usr/sbin/ip -n " + client_ + " addr flush dev " + client_if_)
                   .c_str()) == 0;
  }
  // The workstation back on the network.
  bool heal() {
    return std::system(("/usr/sbin/ip -n " + client_ +
                        " addr add 10.213.0.2/30 dev " + client_if_)
                           .c_str()) == 0;
  }
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }
  static constexpr char kServerAddress[] = "10.213.0.1";

 private:
  std::string server_, client_, server_if_, client_if_;
};

// A workstation that loses its network (no FIN, no RST: it just goes)
// while two of its programs hold record locks, one idle, one making a
// call: the server ends both sessions and frees the locks within about
// 35 seconds, by its keepalives (idle 10 s, then probes 5 s apart) for the
// idle one and by its tcp_user_timeout (30 s) for the one whose answer is
// never acknowledged, as docs/deploying.md sets them; the call fails with
// 9/079 within about 30 seconds (the library's keepalives and
// tcp_user_timeout). The times are printed and held against 60 s.
TEST(PgStorageNetwork, ALostNetworkFreesTheLocksWithinTheKeepaliveBound) {
  std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  Network net;
  why = net.make();
  if (!why.empty()) GTEST_SKIP() << why;
  PgServer server;
  server.set_netns(net.server());
  server.add_config(std::string("listen_addresses = '") +
                    Network::kServerAddress + "'");
  server.add_hba("host all all 10.213.0.0/30 trust");
  ASSERT_TRUE(server.start(false, true, &why)) << why;
  const std::string local = server.uri();  // the Unix socket
  ASSERT_TRUE(make_test_dirs(local));
  std::unique_ptr<StorageFile> a;
  ASSERT_EQ(to_string(open_file(local, "/p/NET.DAT", indexed_def(),
                                OpenMode::kOutput, sharing('x'), &a)),
            "00");
  for (const char* pk : {"A", "B"}) {
    uint64_t locked = 0;
    bool wait = false;
    ASSERT_EQ(to_string(a->change(Change::kWrite,
                                  rec(pk, pk, std::string("u") + pk).data(), {},
                                  &locked, &wait)),
              "00");
  }
  a->close();
  ASSERT_EQ(to_string(open_file(local, "/p/NET.DAT", indexed_def(),
                                OpenMode::kInputOutput, sharing('w'), &a)),
            "00");
  uint64_t id[2];
  for (int i = 0; i < 2; ++i) {
    Entry e;
    ASSERT_TRUE(a->begin_read().ok());
    ASSERT_TRUE(
        a->seek(0, Seek::kEqual, pad(i ? "B" : "A", 6).data(), 6, 0, &e).ok());
    id[i] = e.identity;
    a->end_read();
  }

  const std::string remote = std::string("postgresql://kalvoio_app@") +
                             Network::kServerAddress + ":" +
                             std::to_string(server.port()) + "/kalvoio";
  mp::Peer idle({remote, "netns", net.client()});
  mp::Peer busy({remote, "netns", net.client()});
  ASSERT_EQ(idle.cmd("open /p/NET.DAT io w"), "00");
  ASSERT_EQ(busy.cmd("open /p/NET.DAT io w"), "00");
  ASSERT_EQ(idle.cmd("lock A"), "00");
  ASSERT_EQ(busy.cmd("lock B"), "00");
  ASSERT_EQ(a->try_lock(id[0]), LockCheck::kLocked);
  ASSERT_EQ(a->try_lock(id[1]), LockCheck::kLocked);

  // The workstation's acknowledgement of the last answers goes out first
  // (it may wait up to 40 ms): the idle holder has nothing unanswered.
  ::usleep(300 * 1000);
  constexpr int64_t kBoundMs = 60000;
  const int64_t t0 = mp::now_ms();
  ASSERT_TRUE(net.cut());
  // The busy program's next call (its first statement may still leave on
  // the route its socket had; the server's answer is then never
  // acknowledged), timed on a thread of its own.
  busy.send("rewrite B B uB cut");
  std::string reply;
  bool answered = false;
  int64_t failed = 0;
  std::thread call([&] {
    answered = busy.next_line(&reply, static_cast<int>(kBoundMs));
    failed = mp::now_ms() - t0;
  });
  // One wait after the other: the second time is "at the latest".
  const bool got_idle = a->wait_lock(id[0], true, kBoundMs);
  const int64_t freed_idle = mp::now_ms() - t0;
  const bool got_busy = a->wait_lock(id[1], true, kBoundMs);
  const int64_t freed_busy = mp::now_ms() - t0;
  call.join();
  std::printf(
      "after the network went: the idle holder's lock free in %lld ms, the "
      "busy holder's in %lld ms; its call answered %s in %lld ms\n",
      static_cast<long long>(freed_idle), static_cast<long long>(freed_busy),
      reply.c_str(), static_cast<long long>(failed));
  EXPECT_TRUE(got_idle);
  EXPECT_TRUE(got_busy);
  EXPECT_LT(freed_idle, kBoundMs);
  EXPECT_LT(freed_busy, kBoundMs);
  // Freed by the server's timeouts, not by a closed socket: the
  // workstation is still alive (its call has not failed yet) when the
  // idle lock goes.
  EXPECT_GT(freed_idle, 5000);
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply, "9/079");
  EXPECT_LT(failed, kBoundMs);
  a->release_locks();

  // The network back: each program's next call connects again and goes
  // on; the locks they held went with their sessions, so a change of such
  // a record answers 9/079 until it is locked again.
  ASSERT_TRUE(net.heal());
  EXPECT_EQ(busy.cmd("rewrite B B uB back"), "9/079");
  EXPECT_EQ(busy.cmd("lock B"), "00");
  EXPECT_EQ(busy.cmd("rewrite B B uB back"), "00");
  EXPECT_EQ(idle.cmd("lock A"), "00");
  EXPECT_EQ(a->try_lock(id[0]), LockCheck::kLocked);
  a->close();
}

}  // namespace
}  // namespace kalvoio::pgtest
