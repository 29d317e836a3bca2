// The PostgreSQL storage through the storage interface, on a throwaway
// server of its own (one per test process), set up as docs/deploying.md
// says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine_mp_harness.h"
#include "tests/pg_server.h"
#include "tests/pg_test_util.h"

namespace kalvoio::pgtest {
namespace {

using engine::Change;
using engine::Entry;
using engine::LockCheck;
using engine::Seek;
using engine::to_string;
using testing::PgServer;

PgServer* g_server = nullptr;

class PgStorageTest : public ::testing::Test {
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
  }

  std::unique_ptr<StorageFile> open(const std::string& path, OpenMode mode,
                                    char share = 'w',
                                    const FileDef& def = indexed_def()) {
    std::unique_ptr<StorageFile> f;
    Status s = open_file(uri_, path, def, mode, sharing(share), &f);
    EXPECT_EQ(to_string(s), "00") << path;
    return f;
  }
  std::string open_status(const std::string& path, OpenMode mode, char share,
                          const FileDef& def = indexed_def()) {
    std::unique_ptr<StorageFile> f;
    Status s = open_file(uri_, path, def, mode, sharing(share), &f);
    if (f) held_.push_back(std::move(f));
    return to_string(s);
  }
  static std::string change(StorageFile* f, Change what, const std::string& r) {
    uint64_t locked = 0;
    bool wait = false;
    return to_string(f->change(what, r.data(), {}, &locked, &wait));
  }
  // The prime keys of the file in the order of key `k`.
  static std::vector<std::string> order(StorageFile* f, int k,
                                        bool back = false) {
    std::vector<std::string> out;
    Entry e;
    EXPECT_TRUE(f->begin_read().ok());
    Status s = f->seek(k, back ? Seek::kLast : Seek::kFirst, nullptr, 0, 0, &e);
    while (s.ok()) {
      out.emplace_back(e.record, 6);
      s = f->seek(k, back ? Seek::kPrevious : Seek::kNext, nullptr, 0, 0, &e);
    }
    EXPECT_EQ(to_string(s), "10");
    f->end_read();
    return out;
  }
  static std::string read(StorageFile* f, int k, const std::string& key,
                          Entry* e) {
    EXPECT_TRUE(f->begin_read().ok());
    Status s = f->seek(k, Seek::kEqual, key.data(), key.size(), 0, e);
    std::string r = s.ok() ? std::string(e->record, e->record_length) : "";
    f->end_read();
    return s.ok() ? r : to_string(s);
  }
  static uint64_t count(StorageFile* f) {
    uint64_t n = 0;
    EXPECT_EQ(to_string(f->count(&n)), "00");
    return n;
  }

  std::string uri_;
  std::vector<std::unique_ptr<StorageFile>> held_;
};

// Writes, rewrites and deletes with both kinds of alternate keys: the
// statuses, the order of duplicates (write order; a rewrite keeps the
// place of a value it does not change, a changed value goes last), and
// the identities (kept by a rewrite, never given twice).
TEST_F(PgStorageTest, ChangesKeepTheOrderAndStatusesOfTheEngine) {
  auto f = open("/p/ACCT.DAT", OpenMode::kOutput);
  ASSERT_TRUE(f);
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("B", "x", "u2")), "02");
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("C", "y", "u3")), "00");
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("D", "x", "u4")), "02");
  // Refused writes change nothing: a taken prime key, a taken unique value.
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("A", "z", "u9")), "22");
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("E", "z", "u1")), "22");
  EXPECT_EQ(count(f.get()), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(order(f.get(), 1), (V{"A     ", "B     ", "D     ", "C     "}));
  EXPECT_EQ(order(f.get(), 1, true),
            (V{"C     ", "D     ", "B     ", "A     "}));
  EXPECT_EQ(order(f.get(), 2), (V{"A     ", "B     ", "C     ", "D     "}));

  Entry e;
  read(f.get(), 0, pad("A", 6), &e);
  const uint64_t id_a = e.identity;
  // Data only: A keeps its place among the "x" and its identity; the
  // value is still shared.
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("A", "x", "u1", "new")),
            "02");
  EXPECT_EQ(order(f.get(), 1), (V{"A     ", "B     ", "D     ", "C     "}));
  EXPECT_EQ(read(f.get(), 0, pad("A", 6), &e), rec("A", "x", "u1", "new"));
  EXPECT_EQ(e.identity, id_a);
  // Away and back: A's "x" is a new value, so it comes last now.
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("A", "y", "u1")), "02");
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("A", "x", "u1")), "02");
  EXPECT_EQ(order(f.get(), 1), (V{"B     ", "D     ", "A     ", "C     "}));
  // A unique value taken by another record refuses the rewrite, and the
  // record stays as it was.
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("A", "q", "u3", "lost")),
            "22");
  EXPECT_EQ(read(f.get(), 0, pad("A", 6), &e), rec("A", "x", "u1"));
  // A value of its own: no "02".
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("C", "w", "u3")), "00");
  EXPECT_EQ(change(f.get(), Change::kRewrite, rec("Z", "w", "u3")), "23");
  EXPECT_EQ(change(f.get(), Change::kDelete, rec("Z", "", "")), "23");

  EXPECT_EQ(change(f.get(), Change::kDelete, rec("B", "", "")), "00");
  EXPECT_EQ(read(f.get(), 0, pad("B", 6), &e), "23");
  EXPECT_EQ(read(f.get(), 1, pad("x", 4), &e), rec("D", "x", "u4"));
  EXPECT_EQ(order(f.get(), 2), (V{"A     ", "C     ", "D     "}));
  // The unique value of the deleted record is free again; the identity of
  // a record written again under a deleted key is a new one.
  read(f.get(), 0, pad("D", 6), &e);
  const uint64_t id_d = e.identity;
  EXPECT_EQ(change(f.get(), Change::kDelete, rec("D", "", "")), "00");
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("D", "x", "u2")), "02");
  read(f.get(), 0, pad("D", 6), &e);
  EXPECT_NE(e.identity, id_d);
  EXPECT_NE(e.identity, id_a);
  EXPECT_EQ(f->check(nullptr, nullptr), 0u);
  EXPECT_EQ(to_string(f->close()), "00");
}

// Keys compare as unsigned bytes; kAtLeast and kEqual take a key shorter
// than the key's length (the start of a value).
TEST_F(PgStorageTest, KeysCompareAsUnsignedBytes) {
  auto f = open("/p/BYTES.DAT", OpenMode::kOutput);
  ASSERT_TRUE(f);
  const char* pks[] = {"\xff", "\x80", "\x7f", "\x01", "a\x80", "a"};
  int n = 0;
  for (const char* pk : pks)
    EXPECT_EQ(change(f.get(), Change::kWrite,
                     rec(pk, std::string("d") + pk, "u" + std::to_string(n++))),
              "00");
  std::vector<std::string> want = {pad("\x01", 6),  pad("a", 6),
                                   pad("a\x80", 6), pad("\x7f", 6),
                                   pad("\x80", 6),  pad("\xff", 6)};
  EXPECT_EQ(order(f.get(), 0), want);
  EXPECT_EQ(order(f.get(), 1), want);
  Entry e;
  ASSERT_TRUE(f->begin_read().ok());
  EXPECT_EQ(to_string(f->seek(0, Seek::kAtLeast, "\x7f\x01", 2, 0, &e)), "00");
  EXPECT_EQ(std::string(e.record, 6), pad("\x7f", 6));
  EXPECT_EQ(to_string(f->seek(1, Seek::kEqual, "da", 2, 0, &e)), "00");
  EXPECT_EQ(std::string(e.record, 6), pad("a", 6));
  // The next entry, key only, for the engine's look at the neighbour.
  EXPECT_EQ(
      to_string(f->seek(1, Seek::kNext, nullptr, 0, engine::kKeyOnly, &e)),
      "00");
  EXPECT_EQ(e.record, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.key), 2), "da");
  EXPECT_EQ(to_string(f->seek(1, Seek::kEqual, "dq", 2, 0, &e)), "23");
  EXPECT_EQ(to_string(f->seek(0, Seek::kAtLeast, "\xff\x7f", 2, 0, &e)), "10");
  f->end_read();
}

// A read is one snapshot: a change committed by another open during it is
// seen by the next read, not by this one.
TEST_F(PgStorageTest, AReadIsOneSnapshotAndTheNextSeesEveryCommit) {
  auto a = open("/p/SNAP.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  a->close();
  a = open("/p/SNAP.DAT", OpenMode::kInputOutput);
  auto b = open("/p/SNAP.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && b);
  Entry e;
  ASSERT_TRUE(a->begin_read().ok());
  EXPECT_EQ(to_string(a->seek(0, Seek::kFirst, nullptr, 0, 0, &e)), "00");
  EXPECT_EQ(change(b.get(), Change::kWrite, rec("B", "x", "u2")), "02");
  EXPECT_EQ(change(b.get(), Change::kRewrite, rec("A", "x", "u1", "b")), "02");
  EXPECT_EQ(to_string(a->seek(0, Seek::kNext, nullptr, 0, 0, &e)), "10");
  EXPECT_EQ(to_string(a->seek(0, Seek::kEqual, pad("A", 6).data(), 6, 0, &e)),
            "00");
  EXPECT_EQ(std::string(e.record, kRecLen), rec("A", "x", "u1"));
  a->end_read();
  EXPECT_EQ(read(a.get(), 0, pad("A", 6), &e), rec("A", "x", "u1", "b"));
  EXPECT_EQ(order(a.get(), 1).size(), 2u);
}

TEST_F(PgStorageTest, BatchWritesSkipRefusedRecordsInOneTransaction) {
  auto f = open("/p/BATCH.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(f);
  EXPECT_EQ(change(f.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  std::string recs = rec("B", "x", "u2") + rec("A", "y", "u3") +
                     rec("C", "y", "u4") + rec("D", "z", "u4") +
                     rec("B", "z", "u5") + rec("E", "y", "u6");
  Status st[6];
  size_t written = 0;
  EXPECT_EQ(to_string(f->write_batch(recs.data(), 6, &written, st)), "00");
  EXPECT_EQ(written, 3u);
  std::string got;
  for (Status s : st) got += to_string(s) + " ";
  EXPECT_EQ(got, "02 22 00 22 22 02 ");
  EXPECT_EQ(count(f.get()), 4u);
  EXPECT_EQ(order(f.get(), 1),
            (std::vector<std::string>{"A     ", "B     ", "C     ", "E     "}));
}

// Definitions, missing files, views and organisations answer as on the
// local disk.
TEST_F(PgStorageTest, OpenAnswers) {
  auto f = open("/p/DEF.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(f);
  f->close();
  FileDef other = indexed_def();
  other.keys[1].duplicates = false;
  EXPECT_EQ(open_status("/p/NONE.DAT", OpenMode::kInput, '-'), "35");
  EXPECT_EQ(open_status("/p/NONE.DAT", OpenMode::kInputOutput, 'w'), "35");
  EXPECT_EQ(open_status("/p/DEF.DAT", OpenMode::kInput, '-', other), "39");
  EXPECT_EQ(open_status("/p/DEF.DAT", OpenMode::kInput, '-', seq_def(32)),
            "00");
  held_.clear();
  EXPECT_EQ(open_status("/p/DEF.DAT", OpenMode::kOutput, 'x', seq_def(32)),
            "39");
  auto s = open("/p/SEQ.DAT", OpenMode::kOutput, 'x', seq_def(10));
  ASSERT_TRUE(s);
  s->close();
  EXPECT_EQ(open_status("/p/SEQ.DAT", OpenMode::kInput, '-'), "9/071");
  EXPECT_EQ(open_status("/p/SEQ.DAT", OpenMode::kInputOutput, 'w', seq_def(10)),
            "37");
  // An output open stores a new definition.
  held_.clear();
  auto g = open("/p/DEF.DAT", OpenMode::kOutput, 'x', other);
  ASSERT_TRUE(g);
  g->close();
  FileDef d;
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  EXPECT_EQ(to_string(st->describe("/p/DEF.DAT", &d)), "00");
  EXPECT_FALSE(d.keys[1].duplicates);
  EXPECT_EQ(d.key_count, 3);
  EXPECT_EQ(to_string(st->describe("/p/NONE.DAT", &d)), "35");
}

// The files of a directory are the names right under it that have a
// table (not those of a directory below it, nor of one whose name begins
// alike); a removed file is gone from the listing and can be made anew,
// but not while another open has it.
TEST_F(PgStorageTest, ListAndRemove) {
  for (const char* p : {"/l/A.DAT", "/l/sub/C.DAT", "/lx/D.DAT"}) {
    auto f = open(p, OpenMode::kOutput, 'x');
    ASSERT_TRUE(f);
    f->close();
  }
  auto q = open("/l/B.SEQ", OpenMode::kOutput, 'x', seq_def(10));
  ASSERT_TRUE(q);
  q->close();
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  intptr_t h = -1;  // a name without a file
  ASSERT_EQ(to_string(st->request_lock("/l/E.DAT", &h)), "00");
  st->request_unlock(h);

  auto listing = [&](const char* dir) {
    std::vector<engine::DirectoryFile> files;
    std::string why;
    EXPECT_EQ(to_string(st->list(dir, &files, &why)), "00") << why;
    std::string out;
    for (const auto& f : files)
      out += f.name + ":" + std::to_string(static_cast<int>(f.kind)) + ":" +
             std::to_string(f.record_length) + " ";
    return out;
  };
  const std::string both = "A.DAT:0:32 B.SEQ:1:10 ";
  EXPECT_EQ(listing("/l"), both);
  EXPECT_EQ(listing("/l/"), both);
  EXPECT_EQ(listing("/l/sub/.."), both);
  EXPECT_EQ(listing("/nowhere"), "");

  auto held = open("/l/A.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(held);
  EXPECT_EQ(to_string(st->remove("/l/A.DAT")), "9/065");
  held->close();
  EXPECT_EQ(to_string(st->remove("/l/A.DAT")), "00");
  EXPECT_EQ(to_string(st->remove("/l/A.DAT")), "35");
  EXPECT_EQ(open_status("/l/A.DAT", OpenMode::kInput, '-'), "35");
  EXPECT_EQ(listing("/l"), "B.SEQ:1:10 ");
  auto again = open("/l/A.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(again);
  EXPECT_EQ(count(again.get()), 0u);
  again->close();
  EXPECT_EQ(listing("/l"), both);
}

// Record-sequential files: file order, the replace of the whole file one
// transaction, read as a stream of bytes by any record length.
TEST_F(PgStorageTest, RecordSequentialReplaceIsOneTransaction) {
  auto out = open("/p/CUSTOMER.DAT", OpenMode::kOutput, 'x', seq_def(10));
  ASSERT_TRUE(out);
  for (const char* r : {"first-rec!", "second-rec", "third-rec!"})
    EXPECT_EQ(to_string(out->seq_write(r)), "00");
  // Until its first output open closes, the file is not there.
  EXPECT_EQ(open_status("/p/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(10)),
            "35");
  EXPECT_EQ(to_string(out->close()), "00");

  auto in = open("/p/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(10));
  ASSERT_TRUE(in);
  char buf[16];
  uint32_t n = 0;
  std::string all;
  while (in->seq_read_next(buf, &n).ok()) all.append(buf, n);
  EXPECT_EQ(all, "first-rec!second-recthird-rec!");
  in->close();

  // A replace whose connection is lost before its close leaves the old
  // content whole.
  out = open("/p/CUSTOMER.DAT", OpenMode::kOutput, 'x', seq_def(10));
  ASSERT_TRUE(out);
  EXPECT_EQ(to_string(out->seq_write("replaced!!")), "00");
  // While a replace is under way nobody else opens the file.
  EXPECT_EQ(open_status("/p/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(10)),
            "9/065");
  held_.clear();
  EXPECT_GE(g_server->terminate_sessions("kalvoio"), 1);
  EXPECT_EQ(to_string(out->close()), "9/079");

  // Another record length reads the same bytes: the last one short, "04".
  in = open("/p/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(12));
  ASSERT_TRUE(in);
  std::vector<std::string> got;
  Status s;
  while ((s = in->seq_read_next(buf, &n)).ok())
    got.push_back(to_string(s) + ":" + std::string(buf, n));
  EXPECT_EQ(to_string(s), "10");
  EXPECT_EQ(got, (std::vector<std::string>{"00:first-rec!se", "00:cond-recthir",
                                           "04:d-rec!"}));
  uint64_t c = 0;
  EXPECT_EQ(to_string(in->count(&c)), "00");
  EXPECT_EQ(c, 2u);
}

// The sharing pairs, between two opens of this process (each has its own
// session) and between processes.
TEST_F(PgStorageTest, SharingPairs) {
  auto f = open("/p/SHARE.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(f);
  f->close();
  struct Case {
    char first, second;
    const char* answer;
  } cases[] = {
      {'x', 'x', "9/065"}, {'x', '-', "9/065"}, {'-', 'x', "9/065"},
      {'w', 'x', "9/065"}, {'w', 'r', "9/065"}, {'r', 'w', "9/065"},
      {'w', 'w', "00"},    {'r', 'r', "00"},    {'-', 'w', "00"},
      {'r', '-', "00"},
  };
  for (const Case& c : cases) {
    auto a = open("/p/SHARE.DAT",
                  c.first == 'x' ? OpenMode::kOutput : OpenMode::kInputOutput,
                  c.first);
    ASSERT_TRUE(a);
    EXPECT_EQ(open_status("/p/SHARE.DAT", OpenMode::kInputOutput, c.second),
              c.answer)
        << c.first << " then " << c.second;
    held_.clear();
    a->close();
    // Once the first is gone, the second opens.
    EXPECT_EQ(open_status("/p/SHARE.DAT", OpenMode::kInputOutput, c.second),
              "00");
    held_.clear();
  }
  mp::Peer p({uri_});
  EXPECT_EQ(p.cmd("open /p/SHARE.DAT io r"), "00");
  EXPECT_EQ(open_status("/p/SHARE.DAT", OpenMode::kInputOutput, 'w'), "9/065");
  EXPECT_EQ(p.cmd("close"), "00");
  EXPECT_EQ(open_status("/p/SHARE.DAT", OpenMode::kInputOutput, 'w'), "00");
}

// Record locks between two opens of this process: exact, with the wait
// limit, released by release_locks and by the close.
TEST_F(PgStorageTest, RecordLocksBetweenOpensOfOneProcess) {
  auto a = open("/p/LOCK.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("B", "x", "u2")), "02");
  a->close();
  a = open("/p/LOCK.DAT", OpenMode::kInputOutput);
  auto b = open("/p/LOCK.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && b);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  const uint64_t ida = e.identity;
  read(a.get(), 0, pad("B", 6), &e);
  const uint64_t idb = e.identity;
  EXPECT_EQ(a->try_lock(ida), LockCheck::kFree);
  EXPECT_EQ(a->try_lock(ida), LockCheck::kFree);  // its own: again
  EXPECT_EQ(b->try_lock(ida), LockCheck::kLocked);
  EXPECT_EQ(b->try_lock(idb), LockCheck::kFree);  // exactly that record
  EXPECT_TRUE(b->locked_by_other(ida, false));
  EXPECT_TRUE(b->locked_by_other(ida, true));
  EXPECT_FALSE(a->locked_by_other(ida, true));
  EXPECT_TRUE(a->locked_by_other(idb, true));
  EXPECT_TRUE(b->locked_in_this_process(ida));
  EXPECT_FALSE(a->locked_in_this_process(ida));
  // The lock as seen by a read of the other open (answered with the seek).
  ASSERT_TRUE(b->begin_read().ok());
  ASSERT_TRUE(b->seek(0, Seek::kEqual, pad("A", 6).data(), 6, 0, &e).ok());
  EXPECT_TRUE(b->locked_by_other(e.identity, false));
  b->end_read();
  // A rewrite is refused through the engine's lock test.
  struct Ctx {
    StorageFile* f;
  } ctx{b.get()};
  engine::ChangeLockTest test;
  test.ctx = &ctx;
  test.test = [](void* c, uint64_t id) {
    return static_cast<Ctx*>(c)->f->locked_by_other(id, true)
               ? LockCheck::kLocked
               : LockCheck::kFree;
  };
  uint64_t locked = 0;
  bool wait = true;
  std::string r = rec("A", "x", "u1", "by b");
  EXPECT_EQ(
      to_string(b->change(Change::kRewrite, r.data(), test, &locked, &wait)),
      "9/068");
  EXPECT_EQ(locked, ida);
  EXPECT_FALSE(wait);
  EXPECT_FALSE(b->wait_lock(ida, true, 100));
  a->release_locks();
  EXPECT_TRUE(b->wait_lock(ida, true, 100));
  EXPECT_EQ(a->try_lock(ida), LockCheck::kLocked);
  EXPECT_EQ(
      to_string(b->change(Change::kRewrite, r.data(), test, &locked, &wait)),
      "02");
  b->close();
  EXPECT_EQ(a->try_lock(ida), LockCheck::kFree);
  a->release_locks();

  // After a lock is taken, the record is looked up again only when the
  // read delivered a version that is no longer its newest.
  b = open("/p/LOCK.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(b);
  for (bool changed : {false, true}) {
    ASSERT_TRUE(a->begin_read().ok());
    ASSERT_TRUE(a->seek(0, Seek::kEqual, pad("A", 6).data(), 6, 0, &e).ok());
    if (changed) {
      EXPECT_EQ(change(b.get(), Change::kRewrite, rec("A", "x", "u1", "new")),
                "02");
    }
    EXPECT_EQ(a->try_lock(e.identity), LockCheck::kFree);
    EXPECT_EQ(a->snapshot_is_newest(), !changed);
    a->end_read();
    a->release_locks();
  }
}

// Between processes: a lock held by a helper refuses and then, when the
// helper is killed, the server frees it.
TEST_F(PgStorageTest, AKilledProcessReleasesItsLocks) {
  auto a = open("/p/KILL.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  a->close();
  a = open("/p/KILL.DAT", OpenMode::kInputOutput);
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

// A lost connection: every open of the process answers 9/079 until it is
// opened again; what was answered "00" is there; the locks are gone.
TEST_F(PgStorageTest, ALostConnectionIsAStatusUntilOpenedAgain) {
  auto a = open("/p/LOST.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  a->close();
  a = open("/p/LOST.DAT", OpenMode::kInputOutput);
  auto b = open("/p/LOST.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(a && b);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  ASSERT_EQ(a->try_lock(e.identity), LockCheck::kFree);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("B", "x", "u2")), "02");

  // The session of one open ended: both opens of the process are lost.
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /p/LOST.DAT io w"), "00");
  EXPECT_EQ(p.cmd("lock A"), "9/068");
  ASSERT_GE(g_server->terminate_sessions("kalvoio"), 2);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("C", "x", "u3")), "9/079");
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("C", "x", "u3")), "9/079");
  EXPECT_EQ(to_string(b->begin_read()), "9/079");
  EXPECT_EQ(p.cmd("rewrite A x u1 peer"), "9/079");
  a->close();
  b->close();
  a = open("/p/LOST.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a);
  EXPECT_EQ(order(a.get(), 0), (std::vector<std::string>{"A     ", "B     "}));
  EXPECT_EQ(a->try_lock(e.identity), LockCheck::kFree);

  // A server restart between calls.
  ASSERT_TRUE(g_server->stop());
  ASSERT_TRUE(g_server->restart());
  EXPECT_EQ(to_string(a->begin_read()), "00");  // nothing asked yet
  EXPECT_EQ(to_string(a->seek(0, Seek::kFirst, nullptr, 0, 0, &e)), "9/079");
  a->end_read();
  EXPECT_EQ(to_string(a->begin_read()), "9/079");
  a->close();
  a = open("/p/LOST.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a);
  EXPECT_EQ(count(a.get()), 2u);

  // The server stopped: an open cannot connect.
  ASSERT_TRUE(g_server->stop());
  EXPECT_EQ(open_status("/p/LOST.DAT", OpenMode::kInput, '-'), "9/079");
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("C", "x", "u3")), "9/079");
  ASSERT_TRUE(g_server->restart());
}

// A session ended in the middle of a browse and of a locked rewrite: the
// next call answers 9/079, the rewrite is not made, its lock is free.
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
  ASSERT_GE(g_server->terminate_sessions("kalvoio"), 2);
  ASSERT_TRUE(a->begin_read().ok());  // nothing asked of the server yet
  EXPECT_EQ(to_string(a->seek(1, Seek::kNext, nullptr, 0, 0, &e)), "9/079");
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

// Request locks: a second holder waits (here: until the limit), the first
// one's release lets it in.
TEST_F(PgStorageTest, RequestLocks) {
  setenv("KALVOIO_LOCK_WAIT_MS", "100", 1);
  engine::reload_settings_for_tests();
  auto f = open("/p/COUNTER.DAT", OpenMode::kOutput, 'x', seq_def(10));
  ASSERT_TRUE(f);
  EXPECT_EQ(to_string(f->close()), "00");
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  intptr_t h1 = -1, h2 = -1;
  EXPECT_EQ(to_string(st->request_lock("/p/COUNTER.DAT", &h1)), "00");
  EXPECT_EQ(to_string(st->request_lock("/p/COUNTER.DAT", &h2)), "9/068");
  st->request_unlock(h1);
  EXPECT_EQ(to_string(st->request_lock("/p/COUNTER.DAT", &h2)), "00");
  st->request_unlock(h2);
  // A name without a file has its request lock too (the file may be
  // made under it).
  EXPECT_EQ(to_string(st->request_lock("/p/NOFILE.DAT", &h1)), "00");
  st->request_unlock(h1);
  EXPECT_EQ(open_status("/p/NOFILE.DAT", OpenMode::kInput, '-'), "35");
}

// A browse reads ahead only where no other open can change the file, and
// an open's own change is seen by its next read.
TEST_F(PgStorageTest, ReadAheadNeverShowsAnOlderRecord) {
  auto w = open("/p/AHEAD.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(w);
  const int n = 150;  // more than one window
  for (int i = 0; i < n; ++i) {
    char pk[8], u[8];
    std::snprintf(pk, sizeof pk, "%05d", i);
    std::snprintf(u, sizeof u, "%04d", i);
    ASSERT_EQ(change(w.get(), Change::kWrite, rec(pk, "d", u)),
              i == 0 ? "00" : "02");
  }
  // One step a read, as the engine's read next goes; a rewrite ahead of
  // the browse by this (exclusive) open.
  Entry e;
  int seen = 0;
  bool changed = false;
  ASSERT_TRUE(w->begin_read().ok());
  Status s = w->seek(0, Seek::kFirst, nullptr, 0, 0, &e);
  w->end_read();
  while (s.ok()) {
    std::string r(e.record, e.record_length);
    // Record 20 lies in the window the read after record 10 fetched.
    if (seen == 20) {
      EXPECT_EQ(r.substr(14, 4), "late");
    }
    if (seen == 10 && !changed) {
      EXPECT_EQ(
          change(w.get(), Change::kRewrite, rec("00020", "d", "0020", "late")),
          "02");
      changed = true;
    }
    ++seen;
    ASSERT_TRUE(w->begin_read().ok());
    s = w->seek(0, Seek::kNext, nullptr, 0, 0, &e);
    w->end_read();
  }
  EXPECT_EQ(to_string(s), "10");
  EXPECT_EQ(seen, n);
  w->close();

  // An input open that allows no writers: nobody can change the file
  // while it browses, so its windows serve many reads; an open that
  // allows writers sees a writer's change at its next read.
  auto r = open("/p/AHEAD.DAT", OpenMode::kInput, 'r');
  ASSERT_TRUE(r);
  EXPECT_EQ(order(r.get(), 1).size(), static_cast<size_t>(n));
  EXPECT_EQ(order(r.get(), 0, true).size(), static_cast<size_t>(n));
  r->close();
  auto a = open("/p/AHEAD.DAT", OpenMode::kInputOutput, 'w');
  auto b = open("/p/AHEAD.DAT", OpenMode::kInputOutput, 'w');
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->begin_read().ok());
  ASSERT_TRUE(a->seek(0, Seek::kFirst, nullptr, 0, 0, &e).ok());
  a->end_read();
  EXPECT_EQ(change(b.get(), Change::kRewrite, rec("00001", "d", "0001", "b")),
            "02");
  ASSERT_TRUE(a->begin_read().ok());
  ASSERT_TRUE(a->seek(0, Seek::kNext, nullptr, 0, 0, &e).ok());
  EXPECT_EQ(std::string(e.record, kRecLen), rec("00001", "d", "0001", "b"));
  a->end_read();
}

// A rewrite of a record this open read goes by what the read found only
// while the record is still so: changed by another open meanwhile, it is
// read again, so that the place of a value it keeps is kept.
TEST_F(PgStorageTest, ARewriteAfterAnotherOpensChangeKeepsTheRule) {
  auto w = open("/p/GUARD.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(w);
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("C", "y", "uC")), "00");
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("A", "x", "uA")), "00");
  w->close();
  auto a = open("/p/GUARD.DAT", OpenMode::kInputOutput);
  auto b = open("/p/GUARD.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && b);
  Entry e;
  EXPECT_EQ(read(a.get(), 0, pad("A", 6), &e), rec("A", "x", "uA"));
  EXPECT_EQ(change(b.get(), Change::kRewrite, rec("A", "y", "uA", "b")), "02");
  EXPECT_EQ(change(b.get(), Change::kWrite, rec("D", "y", "uD")), "02");
  // A's "y" stays where b's rewrite put it, before D's.
  EXPECT_EQ(change(a.get(), Change::kRewrite, rec("A", "y", "uA", "a")), "02");
  using V = std::vector<std::string>;
  EXPECT_EQ(order(a.get(), 1), (V{"C     ", "A     ", "D     "}));
  EXPECT_EQ(read(a.get(), 0, pad("A", 6), &e), rec("A", "y", "uA", "a"));
  EXPECT_EQ(a->check(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace kalvoio::pgtest
