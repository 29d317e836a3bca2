// The PostgreSQL storage through the storage interface: what it promises
// (changes, reads, sharing, record and request locks, names, files, the
// documented backup, TLS, the sync setting, practices, the set-up), on a
// throwaway server of its own. Its behaviour when sessions end and the
// network fails is pg_session_test.cc's.
//
// The tests, in this order: changes and keys; reads and snapshots; batches;
// opens, names, lists; record-sequential replacement; sharing and record
// locks between opens of one process; request locks; read ahead and
// duplicate values under concurrency; the documented dump and restore; TLS;
// the sync setting; practices and the application role; the set-up; the
// round-trip counter.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pg_storage_fixture.h"

namespace kalvoio::pgtest {
namespace {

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
  make_with_one_record("/p/SNAP.DAT");
  auto a = open("/p/SNAP.DAT", OpenMode::kInputOutput);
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

// A held snapshot (a backup's read) spans every read and count to the
// close while another open writes, rewrites and deletes; only an input
// open holds one.
TEST_F(PgStorageTest, AHeldSnapshotSpansReadsWhileOthersChangeTheFile) {
  auto w = open("/p/HELD.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(w);
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("B", "x", "u2")), "02");
  w->close();
  w = open("/p/HELD.DAT", OpenMode::kInputOutput);
  auto held = open("/p/HELD.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(w && held);
  EXPECT_EQ(to_string(w->hold_snapshot()), "47");
  ASSERT_EQ(to_string(held->hold_snapshot()), "00");
  const std::vector<std::string> before = order(held.get(), 1);
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("C", "x", "u3")), "02");
  EXPECT_EQ(change(w.get(), Change::kRewrite, rec("A", "y", "u1", "new")),
            "00");
  EXPECT_EQ(change(w.get(), Change::kDelete, rec("B", "x", "u2")), "00");
  Entry e;
  EXPECT_EQ(count(held.get()), 2u);
  EXPECT_EQ(order(held.get(), 1), before);
  EXPECT_EQ(order(held.get(), 0),
            (std::vector<std::string>{pad("A", 6), pad("B", 6)}));
  EXPECT_EQ(read(held.get(), 0, pad("A", 6), &e), rec("A", "x", "u1"));
  EXPECT_EQ(read(held.get(), 2, pad("u3", 4), &e), "23");
  held->close();
  held = open("/p/HELD.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(held);
  EXPECT_EQ(count(held.get()), 2u);
  EXPECT_EQ(read(held.get(), 0, pad("A", 6), &e), rec("A", "y", "u1", "new"));
  EXPECT_EQ(read(held.get(), 0, pad("B", 6), &e), "23");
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
  // A batch in a file that other opens may change too.
  f->close();
  f = open("/p/BATCH.DAT", OpenMode::kInputOutput, 'w');
  ASSERT_TRUE(f);
  recs = rec("F", "y", "u7") + rec("G", "q", "u8");
  EXPECT_EQ(to_string(f->write_batch(recs.data(), 2, &written, st)), "00");
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(to_string(st[0]) + " " + to_string(st[1]), "02 00");
  EXPECT_EQ(count(f.get()), 6u);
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

// Workstations that reach the practice's files by different local paths
// (one mounts them at /mnt/a, another at /srv/b) name them alike through
// their name roots, and a lock of one excludes the other; the same paths
// without a root are other files.
TEST_F(PgStorageTest, NameRootsJoinTwoMountsOfTheFiles) {
  struct Root {
    explicit Root(const char* r) { set(r); }
    ~Root() { set(nullptr); }
    static void set(const char* r) {
      if (r)
        setenv("KALVOIO_NAME_ROOT", r, 1);
      else
        unsetenv("KALVOIO_NAME_ROOT");
      engine::reload_settings_for_tests();
    }
  } root("/mnt/a");
  ASSERT_TRUE(make_dirs(uri_, {"/mnt/a/DATA"}));
  auto a = open("/mnt/a/DATA/ROOT.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(a);
  EXPECT_EQ(change(a.get(), Change::kWrite, rec("A", "x", "u1", "from a")),
            "00");
  a->close();
  a = open("/mnt/a//DATA/./ROOT.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a);

  Root::set("/srv/b/");
  auto b = open("/srv/b/DATA/ROOT.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && b);
  Entry e;
  EXPECT_EQ(read(b.get(), 0, pad("A", 6), &e), rec("A", "x", "u1", "from a"));
  EXPECT_EQ(a->try_lock(e.identity), LockCheck::kFree);
  EXPECT_EQ(b->try_lock(e.identity), LockCheck::kLocked);
  // Outside the root, and without one: other names.
  EXPECT_EQ(open_status("/mnt/a/DATA/ROOT.DAT", OpenMode::kInput, '-'), "35");
  Root::set(nullptr);
  EXPECT_EQ(open_status("/srv/b/DATA/ROOT.DAT", OpenMode::kInput, '-'), "35");
  EXPECT_EQ(open_status("/DATA/ROOT.DAT", OpenMode::kInput, '-'), "35");
  EXPECT_EQ(open_status("DATA/ROOT.DAT", OpenMode::kInput, '-'), "35");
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

  // Below a name root the names are the paths from the root: the root's
  // own files are bare names, and the files named apart from the root
  // (above) are not its files.
  setenv("KALVOIO_NAME_ROOT", "/l", 1);
  engine::reload_settings_for_tests();
  ASSERT_TRUE(make_dirs(uri_, {"/l/sub"}));
  for (const char* p : {"/l/R.DAT", "/l/sub/S.DAT"}) {
    auto f = open(p, OpenMode::kOutput, 'x');
    ASSERT_TRUE(f);
    f->close();
  }
  EXPECT_EQ(listing("/l"), "R.DAT:0:32 ");
  EXPECT_EQ(listing("/l/sub"), "S.DAT:0:32 ");
  unsetenv("KALVOIO_NAME_ROOT");
  engine::reload_settings_for_tests();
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
  EXPECT_EQ(seq_bytes(in.get()), "first-rec!second-recthird-rec!");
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
  EXPECT_GE(end_library_sessions(), 1);
  EXPECT_EQ(to_string(out->close()), "9/079");

  // Another record length reads the same bytes: the last one short, "04".
  in = open("/p/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(12));
  ASSERT_TRUE(in);
  std::vector<std::string> got;
  char buf[16];
  uint32_t n = 0;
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

// The sharing pairs, between two opens of this process (on its one
// session, an output open on one of its own) and between processes.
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

// The opens of one process share one session of the server (its request
// locks have a second): what each holds is its own all the same. An open
// that closes lets go of its record locks and its sharing, and another
// process finds them free, while the other open of the process keeps its
// own; two opens that have the file to themselves exclude each other.
TEST_F(PgStorageTest, TwoOpensOfOneProcessKeepTheirOwnLocksAndSharing) {
  auto w = open("/p/TWO.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(w);
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("A", "x", "u1")), "00");
  EXPECT_EQ(change(w.get(), Change::kWrite, rec("B", "y", "u2")), "00");
  w->close();
  auto a = open("/p/TWO.DAT", OpenMode::kInputOutput);
  auto b = open("/p/TWO.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(a && b);
  Entry e;
  read(a.get(), 0, pad("A", 6), &e);
  ASSERT_EQ(a->try_lock(e.identity), LockCheck::kFree);
  const uint64_t ida = e.identity;
  read(b.get(), 0, pad("B", 6), &e);
  ASSERT_EQ(b->try_lock(e.identity), LockCheck::kFree);
  EXPECT_EQ(a->try_lock(e.identity), LockCheck::kLocked);
  mp::Peer p({uri_});
  ASSERT_EQ(p.cmd("open /p/TWO.DAT io w"), "00");
  EXPECT_EQ(p.cmd("lock A"), "9/068");
  EXPECT_EQ(p.cmd("lock B"), "9/068");
  EXPECT_EQ(to_string(b->close()), "00");
  EXPECT_EQ(p.cmd("lock B"), "00");
  EXPECT_EQ(p.cmd("lock A"), "9/068");  // a's, still
  EXPECT_EQ(to_string(a->check_locks()), "00");
  a->release_locks();
  EXPECT_EQ(p.cmd("lock A"), "00");
  EXPECT_EQ(a->try_lock(ida), LockCheck::kLocked);
  EXPECT_EQ(p.cmd("close"), "00");
  a->close();

  // Two input opens that allow no writer: another process's writer is
  // refused until the last of them has closed.
  auto r1 = open("/p/TWO.DAT", OpenMode::kInput, 'r');
  auto r2 = open("/p/TWO.DAT", OpenMode::kInput, 'r');
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(p.cmd("open /p/TWO.DAT io w"), "9/065");
  r1->close();
  EXPECT_EQ(p.cmd("open /p/TWO.DAT io w"), "9/065");
  r2->close();
  EXPECT_EQ(p.cmd("open /p/TWO.DAT io w"), "00");
  EXPECT_EQ(p.cmd("close"), "00");

  // Alone, twice in one process: the second is refused, and once the
  // first has closed, another process has the file.
  auto x = open("/p/TWO.DAT", OpenMode::kInputOutput, 'x');
  ASSERT_TRUE(x);
  EXPECT_EQ(open_status("/p/TWO.DAT", OpenMode::kInputOutput, 'x'), "9/065");
  EXPECT_EQ(p.cmd("open /p/TWO.DAT i -"), "9/065");
  x->close();
  EXPECT_EQ(p.cmd("open /p/TWO.DAT i -"), "00");
  EXPECT_EQ(p.cmd("close"), "00");
}

// A program with ten files open has one session of the server, and a
// second while it holds a request lock, named after the program and its
// host.
TEST_F(PgStorageTest, OneSessionForTheOpensAndOneForTheRequestLocks) {
  std::vector<std::unique_ptr<StorageFile>> files;
  for (int k = 0; k < 10; ++k) {
    const std::string path = "/p/TEN" + std::to_string(k) + ".DAT";
    make_with_one_record(path);
    files.push_back(open(path, OpenMode::kInputOutput));
    ASSERT_TRUE(files.back());
  }
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  intptr_t h = -1;
  ASSERT_EQ(to_string(st->request_lock("/p/TEN0.DAT", &h)), "00");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string name =
      (std::string(program_invocation_short_name) + "@" + host).substr(0, 63);
  // (The output opens that made the files had sessions of their own,
  // which the server ends a moment after their close.)
  auto sessions = [&](int want) {
    int n = -1;
    for (int i = 0; i < 200 && n != want; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string out;
      EXPECT_TRUE(g_server->psql(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
              name + "';\n",
          "postgres", "postgres", &out));
      n = std::atoi(out.c_str());
    }
    return n;
  };
  EXPECT_EQ(sessions(2), 2) << name;
  st->request_unlock(h);
  EXPECT_EQ(sessions(1), 1) << name;
  for (auto& f : files) EXPECT_EQ(to_string(f->close()), "00");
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

// Two processes give records the same value of the key with duplicates
// at the same moment, value after value (by writes, then by rewrites):
// of each two, exactly one answers "00" and the other "02", as one after
// the other would, and the one that answered "00" comes first among the
// value's duplicates (so a reader that has passed a duplicate never finds
// another before it).
TEST_F(PgStorageTest, SimultaneousChangesToOneDuplicateValueAnswerOnce) {
  auto f = open("/p/TWINS.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(f);
  f->close();
  mp::Peer a({uri_}), b({uri_});
  ASSERT_EQ(a.cmd("open /p/TWINS.DAT io w"), "00");
  ASSERT_EQ(b.cmd("open /p/TWINS.DAT io w"), "00");
  const int writes = 400, rewrites = 200;
  // Per value, in key order: the prime key that answered "00".
  std::map<std::string, std::string> first;
  int both_00 = 0, both_02 = 0;
  auto round = [&](const char* what, int i, const char* value) {
    char ka[8], kb[8], ua[8], ub[8];
    std::snprintf(ka, sizeof ka, "a%04d", i);
    std::snprintf(kb, sizeof kb, "b%04d", i);
    std::snprintf(ua, sizeof ua, "a%03d", i);
    std::snprintf(ub, sizeof ub, "b%03d", i);
    // Both requests go out before either answer is read.
    a.send(std::string(what) + " " + ka + " " + value + " " + ua + " a");
    b.send(std::string(what) + " " + kb + " " + value + " " + ub + " b");
    std::string sa = a.reply(), sb = b.reply();
    both_00 += sa == "00" && sb == "00";
    both_02 += sa == "02" && sb == "02";
    EXPECT_TRUE((sa == "00" || sa == "02") && (sb == "00" || sb == "02"))
        << what << " " << i << ": " << sa << " " << sb;
    first[value] = pad(sa == "00" ? ka : kb, 6);
  };
  char v[8];
  for (int i = 0; i < writes; ++i) {
    std::snprintf(v, sizeof v, "%04d", i);
    round("write", i, v);
  }
  for (int i = 0; i < rewrites; ++i) {
    first.erase((std::snprintf(v, sizeof v, "%04d", i), v));
    std::snprintf(v, sizeof v, "r%03d", i);
    round("rewrite", i, v);
  }
  EXPECT_EQ(both_00, 0) << "rounds in which both answered 00";
  EXPECT_EQ(both_02, 0) << "rounds in which both answered 02";
  f = open("/p/TWINS.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(f);
  std::vector<std::string> by_value = order(f.get(), 1);
  ASSERT_EQ(by_value.size(), 2u * writes);
  int later_first = 0, at = 0;
  for (const auto& [value, pk] : first) {
    later_first += by_value[at] != pk;
    at += 2;
  }
  EXPECT_EQ(later_first, 0) << "values whose 02 change comes first";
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

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream all;
  all << f.rdbuf();
  return all.str();
}

// The server's own backup as docs/deploying.md gives it: its command lines
// (`sudo -u postgres ...` in its section on backups), run as written, as
// the superuser on this server, with the dump file here. What changed
// after the dump is undone: records written, rewritten and deleted, a file
// removed, a file made; the order of duplicates and the sequence behind
// it come back, so a new duplicate still goes last; a file made after the
// restore starts empty. The restore's first step is refused while a
// session is connected.
TEST_F(PgStorageTest, TheDocumentedDumpAndRestoreBringBackEveryFile) {
  mp::Scratch dir;
  const std::string file = dir.file("kalvoio.dump");
  std::vector<std::string> lines;
  {
    std::ifstream doc(KALVOIO_SOURCE_DIR "/docs/deploying.md");
    std::string line;
    bool in = false;
    const std::string sudo = "    sudo -u postgres ";
    while (std::getline(doc, line)) {
      if (line.rfind("## ", 0) == 0) in = line == "## Backups";
      if (!in || line.rfind(sudo, 0) != 0) continue;
      std::string cmd = line.substr(sudo.size());
      // The dump file: pg_dump's --file= value, pg_restore's last word.
      if (cmd.rfind("pg_dump ", 0) == 0) {
        const size_t f = cmd.find("--file=");
        const size_t e = cmd.find(".dump", f);
        ASSERT_NE(e, std::string::npos) << cmd;
        cmd.replace(f, e + 5 - f, "--file=" + file);
      } else if (cmd.rfind("pg_restore ", 0) == 0) {
        cmd.replace(cmd.rfind(' ') + 1, std::string::npos, file);
      }
      lines.push_back(cmd);
    }
  }
  ASSERT_EQ(lines.size(), 4u) << "docs/deploying.md: a dump and three steps";
  ASSERT_EQ(lines[0].rfind("pg_dump ", 0), 0u) << lines[0];
  const std::string env = "PGHOST=" + g_server->directory() +
                          " PGPORT=" + std::to_string(g_server->port()) +
                          " PGUSER=postgres ";
  auto step = [&](size_t i) {
    int rc = -1;
    std::string out = run(env + lines[i], &rc);
    EXPECT_EQ(rc, 0) << lines[i] << "\n" << out;
    return rc == 0;
  };

  {
    auto c = open("/b/CLAIM.DAT", OpenMode::kOutput, 'x');
    ASSERT_TRUE(c);
    // The duplicates of "x" in an order that is not the prime key's.
    EXPECT_EQ(change(c.get(), Change::kWrite, rec("D", "x", "u4")), "00");
    EXPECT_EQ(change(c.get(), Change::kWrite, rec("B", "x", "u2")), "02");
    EXPECT_EQ(change(c.get(), Change::kWrite, rec("A", "x", "u1")), "02");
    EXPECT_EQ(change(c.get(), Change::kWrite, rec("C", "y", "u3")), "00");
    c->close();
    auto q = open("/b/CUSTOMER.DAT", OpenMode::kOutput, 'x', seq_def(10));
    ASSERT_TRUE(q);
    EXPECT_EQ(to_string(q->seq_write("customer-1")), "00");
    EXPECT_EQ(to_string(q->seq_write("customer-2")), "00");
    q->close();
  }
  ASSERT_TRUE(step(0));

  auto c = open("/b/CLAIM.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(c);
  EXPECT_EQ(change(c.get(), Change::kDelete, rec("B", "x", "u2")), "00");
  EXPECT_EQ(change(c.get(), Change::kRewrite, rec("D", "z", "u4", "later")),
            "00");
  EXPECT_EQ(change(c.get(), Change::kWrite, rec("E", "x", "u5")), "02");
  {
    auto n = open("/b/NEW.DAT", OpenMode::kOutput, 'x');
    ASSERT_TRUE(n);
    EXPECT_EQ(change(n.get(), Change::kWrite, rec("N", "n", "n1")), "00");
    n->close();
    Status failure;
    engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
    ASSERT_TRUE(st);
    EXPECT_EQ(to_string(st->remove("/b/CUSTOMER.DAT")), "00");
  }
  // A workstation still connected: the first step changes nothing.
  int rc = 0;
  run(env + lines[1], &rc);
  EXPECT_NE(rc, 0) << lines[1];
  EXPECT_EQ(change(c.get(), Change::kWrite, rec("H", "h", "u8")), "00");
  c->close();
  c.reset();
  // Every workstation ended (this process's idle sessions too).
  end_library_sessions();
  ASSERT_TRUE(step(1));
  ASSERT_TRUE(step(2));

  using V = std::vector<std::string>;
  c = open("/b/CLAIM.DAT", OpenMode::kInputOutput);
  ASSERT_TRUE(c);
  EXPECT_EQ(count(c.get()), 4u);
  EXPECT_EQ(order(c.get(), 1), (V{"D     ", "B     ", "A     ", "C     "}));
  EXPECT_EQ(order(c.get(), 0), (V{"A     ", "B     ", "C     ", "D     "}));
  Entry e;
  EXPECT_EQ(read(c.get(), 0, pad("D", 6), &e), rec("D", "x", "u4"));
  EXPECT_EQ(read(c.get(), 0, pad("E", 6), &e), "23");
  EXPECT_EQ(change(c.get(), Change::kWrite, rec("F", "x", "u6")), "02");
  EXPECT_EQ(order(c.get(), 1),
            (V{"D     ", "B     ", "A     ", "F     ", "C     "}));
  c->close();

  auto q = open("/b/CUSTOMER.DAT", OpenMode::kInput, '-', seq_def(10));
  ASSERT_TRUE(q);
  EXPECT_EQ(seq_bytes(q.get()), "customer-1customer-2");
  q->close();

  EXPECT_EQ(open_status("/b/NEW.DAT", OpenMode::kInput, '-'), "35");
  auto fresh = open("/b/FRESH.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(fresh);
  EXPECT_EQ(count(fresh.get()), 0u);
  EXPECT_EQ(change(fresh.get(), Change::kWrite, rec("G", "g", "g1")), "00");
  EXPECT_EQ(order(fresh.get(), 0), (V{"G     "}));
  fresh->close();
  // The replaced database goes last, and with it what changed after the
  // dump.
  std::string names;
  EXPECT_TRUE(
      g_server->psql("SELECT datname FROM pg_database WHERE datname "
                     "LIKE 'kalvoio%' ORDER BY 1;\n",
                     "postgres", "postgres", &names));
  EXPECT_EQ(names, "kalvoio\nkalvoio_before_restore\n");
  EXPECT_TRUE(step(3));
  EXPECT_TRUE(
      g_server->psql("SELECT datname FROM pg_database WHERE datname "
                     "LIKE 'kalvoio%' ORDER BY 1;\n",
                     "postgres", "postgres", &names));
  EXPECT_EQ(names, "kalvoio\n");
}

// TLS with the server's certificate checked, on a server that admits the
// application role only over TLS and only with its password: a root
// certificate authority and the server's certificate made here, a second
// authority that signed nothing of the server's. The right root connects
// (and the server reports the session encrypted); a wrong root, or a
// wrong password, is refused with 9/079 and a message that names the
// reason and never the password, also where the password is in the URI;
// so does an entry's call through the kalvoio command.
TEST(PgStorageTls, VerifiedTlsAndNoPasswordShown) {
  std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/openssl", X_OK) != 0)
    GTEST_SKIP() << "openssl not found (make test installs it)";
  char tmpl[] = "/tmp/kalvoio-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Remove {
    std::string dir;
    ~Remove() { std::system(("rm -rf '" + dir + "'").c_str()); }
  } remove{dir};
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string ec =
      " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string ca =
      " -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign ";
  std::string steps[] = {
      "cd " + dir + " && openssl req -x509 -days 2" + ec + ca +
          "-keyout root.key -out root.crt -subj '/CN=kalvoio test root'",
      "cd " + dir + " && openssl req -x509 -days 2" + ec + ca +
          "-keyout other.key -out other.crt -subj '/CN=kalvoio other root'",
      "cd " + dir + " && openssl req" + ec +
          "-keyout server.key -out server.csr -subj '/CN=127.0.0.1'",
      "cd " + dir +
          " && echo subjectAltName=IP:127.0.0.1 > san.ext && "
          "openssl x509 -req -days 2 -in server.csr -CA root.crt -CAkey "
          "root.key -CAcreateserial -extfile san.ext -out server.crt",
      "cd " + dir +
          " && chown postgres server.key server.crt && chmod 600 "
          "server.key",
  };
  for (const std::string& step : steps) {
    int rc = 0;
    std::string out = run(step, &rc);
    ASSERT_EQ(rc, 0) << step << "\n" << out;
  }
  PgServer server;
  server.add_config("ssl = on");
  server.add_config("ssl_cert_file = '" + dir + "/server.crt'");
  server.add_config("ssl_key_file = '" + dir + "/server.key'");
  server.add_hba("hostssl kalvoio kalvoio_app 127.0.0.1/32 scram-sha-256");
  server.add_hba("host kalvoio kalvoio_app 127.0.0.1/32 reject");
  ASSERT_TRUE(server.start(true, true, &why)) << why;
  ASSERT_TRUE(make_test_dirs(server.uri()));
  const std::string password = "Tls-pass-4q7Zr";
  std::string out;
  ASSERT_TRUE(
      server.psql("ALTER ROLE kalvoio_app PASSWORD '" + password + "';\n",
                  "postgres", "postgres", &out))
      << out;
  const std::string port = std::to_string(server.port());
  {
    std::ofstream pass(dir + "/pgpass");
    pass << "127.0.0.1:" << port << ":kalvoio:kalvoio_app:" << password << "\n";
  }
  ASSERT_EQ(::chmod((dir + "/pgpass").c_str(), 0600), 0);
  auto uri = [&](const std::string& user, const std::string& root) {
    return "postgresql://" + user + "@127.0.0.1:" + port +
           "/kalvoio?sslmode=verify-full&sslrootcert=" + dir + "/" + root +
           "&application_name=kalvoio-tls";
  };

  // The right root, the password in the password file.
  {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(
        to_string(open_file(
            uri("kalvoio_app", "root.crt") + "&passfile=" + dir + "/pgpass",
            "/p/TLS.DAT", indexed_def(), OpenMode::kOutput, sharing('x'), &f)),
        "00");
    ASSERT_TRUE(server.psql(
        "SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING "
        "(pid) WHERE a.application_name = 'kalvoio-tls' AND s.ssl;\n",
        "postgres", "postgres", &out))
        << out;
    EXPECT_EQ(out, "1\n");
    f->close();
  }

  // Refusals, each in a helper of its own (the library tells a process
  // its connection failure once), the password in the URI.
  struct Case {
    const char* what;
    std::string uri, reason;
  } cases[] = {
      {"wrong root", uri("kalvoio_app:" + password, "other.crt"),
       "certificate verify failed"},
      {"wrong password", uri("kalvoio_app:Wrong-pass-8k2Mx", "root.crt"),
       "password authentication failed"},
  };
  for (const Case& c : cases) {
    const std::string err = dir + "/stderr.txt";
    std::string status;
    {
      mp::Peer p({c.uri, "stderr", err});
      status = p.cmd("open /p/TLS.DAT i -");
    }
    const std::string text = file_text(err);
    EXPECT_EQ(status, "9/079") << c.what;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find(password), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("Wrong-pass"), std::string::npos)
        << c.what << ": " << text;
  }
  // An entry's call: the control block as the command shows it, and the
  // command's own messages.
  const std::string shown = run("KALVOIO_STORAGE='" + cases[1].uri +
                                "' " KALVOIO_TOOL " call ACCTIO 10 --dir /p/");
  EXPECT_NE(shown.find("status ext:   \"079\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("password authentication failed"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Wrong-pass"), std::string::npos) << shown;
}

// KALVOIO_SYNC reaches the server's sessions, seen in what it changes: a
// commit under synchronous_commit on is flushed to the WAL before the
// write answers, one under off is left to the WAL writer (here asleep for
// 10 seconds at a time, on a server where nothing else writes WAL), so
// right after an answer the flushed position lags behind the inserted one.
TEST(PgStorageSync, TheSettingReachesTheSession) {
  std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  PgServer server;
  for (const char* line :
       {"wal_level = minimal", "max_wal_senders = 0", "autovacuum = off",
        "wal_writer_delay = 10s", "checkpoint_timeout = 1h"})
    server.add_config(line);
  ASSERT_TRUE(server.start(false, true, &why)) << why;
  const std::string uri = server.uri();
  ASSERT_TRUE(make_test_dirs(uri));
  {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri, "/p/SYNC.DAT", indexed_def(),
                                  OpenMode::kOutput, sharing('x'), &f)),
              "00");
    f->close();
  }
  ::unsetenv("KALVOIO_SYNC");  // the helpers' environment is this one's
  struct Case {
    const char* env;  // nullptr: unset
    bool flushed;
  } cases[] = {{nullptr, true}, {"full", true}, {"off", false}};
  int serial = 0;
  for (const Case& c : cases) {
    std::vector<std::string> env;
    if (c.env) env.push_back(std::string("KALVOIO_SYNC=") + c.env);
    mp::Peer p({uri}, env);
    ASSERT_EQ(p.cmd("open /p/SYNC.DAT io w"), "00");
    const int writes = 5;
    int lagging = 0;
    for (int i = 0; i < writes; ++i) {
      ++serial;
      std::string n = std::to_string(serial);
      ASSERT_EQ(p.cmd("write k" + n + " d" + n + " u" + n), "00");
      std::string out;
      ASSERT_TRUE(server.psql(
          "SELECT pg_current_wal_flush_lsn() < pg_current_wal_insert_lsn();\n",
          "postgres", "postgres", &out))
          << out;
      lagging += out.rfind("t", 0) == 0;
    }
    const char* name = c.env ? c.env : "(unset)";
    std::printf("KALVOIO_SYNC=%s: %d of %d answered writes not yet flushed\n",
                name, lagging, writes);
    if (c.flushed)
      EXPECT_EQ(lagging, 0) << name;
    else
      EXPECT_GT(lagging, 0) << name;
    EXPECT_EQ(p.cmd("close"), "00");
  }
}

// ------------------------------------------------------------ practices

// The number of the file `name` in the practice database `db`.
std::string file_number(PgServer& server, const std::string& db,
                        const std::string& name) {
  std::string out;
  EXPECT_TRUE(server.psql(
      "SELECT number FROM kalvoio.catalog WHERE path = '" + name + "';\n", db,
      "postgres", &out));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One record written to a new file of the practice of `uri`.
void make_one(const std::string& uri, const std::string& path,
              const std::string& record) {
  std::unique_ptr<StorageFile> f;
  ASSERT_EQ(to_string(open_file(uri, path, indexed_def(), OpenMode::kOutput,
                                sharing('x'), &f)),
            "00");
  uint64_t locked = 0;
  bool wait = false;
  EXPECT_EQ(
      to_string(f->change(Change::kWrite, record.data(), {}, &locked, &wait)),
      "00");
  f->close();
}

// The record with prime key `pk` of the file of the practice of `uri`.
std::string read_one(const std::string& uri, const std::string& path,
                     const std::string& pk) {
  std::unique_ptr<StorageFile> f;
  Status s =
      open_file(uri, path, indexed_def(), OpenMode::kInput, sharing('-'), &f);
  if (!s.ok()) return to_string(s);
  Entry e;
  std::string out = "begin";
  if (f->begin_read().ok()) {
    const std::string key = pad(pk, 6);
    s = f->seek(0, Seek::kEqual, key.data(), key.size(), 0, &e);
    out = s.ok() ? std::string(e.record, e.record_length) : to_string(s);
    f->end_read();
  }
  f->close();
  return out;
}

// Two practices on one server, each with its own database and roles: the
// application role of one, with plain psql, can do to its own files
// nothing but read and change records (no trigger, no change of a table or
// of a stored definition, no drop, no new table, no file emptied or
// removed while a program has it open), and cannot reach the other
// practice at all; the same name in both practices (under name roots that
// make it one name) is two files. Through the library each practice does
// all it needs.
TEST_F(PgStorageTest, PracticesApartAndTheApplicationRoleOwnsNothing) {
  std::string out;
  ASSERT_TRUE(g_server->set_up_practice("other", &out)) << out;
  const std::string other = g_server->practice_uri("other");
  ASSERT_TRUE(make_dirs(other, {"/p"}));
  make_one(uri_, "/p/APART.DAT", rec("A", "x", "u1", "ours"));
  make_one(other, "/p/APART.DAT", rec("A", "x", "u1", "theirs"));
  const std::string n = file_number(*g_server, "kalvoio", "/p/APART.DAT");
  ASSERT_FALSE(n.empty());
  const std::string t = "kalvoio.f" + n;

  // A program has the file open meanwhile: emptying or removing it through
  // the owner's functions is refused too.
  auto held = open("/p/APART.DAT", OpenMode::kInput, '-');
  ASSERT_TRUE(held);
  const std::vector<std::string> attacks = {
      "CREATE TRIGGER t BEFORE INSERT OR UPDATE ON " + t +
          " FOR EACH ROW EXECUTE FUNCTION suppress_redundant_updates_trigger()",
      "ALTER TABLE " + t + " ADD COLUMN x integer",
      "ALTER TABLE " + t + " DROP CONSTRAINT " + "f" + n + "_pkey",
      "DROP TABLE " + t,
      "TRUNCATE " + t,
      "ALTER SEQUENCE kalvoio.s" + n + " RESTART WITH 1",
      "UPDATE kalvoio.catalog SET record_length = 99",
      "DELETE FROM kalvoio.catalog",
      "INSERT INTO kalvoio.catalog (path, indexed, record_length, keys) "
      "VALUES ('/p/NEW.DAT', false, 1, '{}')",
      "INSERT INTO kalvoio.directories VALUES ('/elsewhere/')",
      "CREATE TABLE kalvoio.mine (i integer)",
      "CREATE TABLE public.mine (i integer)",
      "CREATE TEMP TABLE mine (i integer)",
      "CREATE FUNCTION kalvoio.f() RETURNS integer LANGUAGE sql AS 'SELECT 1'",
      "SELECT kalvoio.make_file(" + n + ", true, 32, '{0,6,0}')",
      "SELECT kalvoio.make_file(" + n + ", true, 0, '{}')",
      "SELECT kalvoio.directory_known('/p/')",
      "SELECT nextval('kalvoio.catalog_number_seq')",
  };
  for (const std::string& sql : attacks) {
    EXPECT_FALSE(g_server->psql(sql + ";\n", "kalvoio", "kalvoio_app", &out))
        << sql;
  }
  EXPECT_TRUE(g_server->psql("SELECT kalvoio.remove_file(" + n + ");\n",
                             "kalvoio", "kalvoio_app", &out));
  EXPECT_EQ(out, "f\n");  // the open holds it
  // The other practice's database does not let it in.
  EXPECT_FALSE(g_server->psql("SELECT 1;\n", "other", "kalvoio_app", &out));
  EXPECT_FALSE(g_server->psql("SELECT 1;\n", "kalvoio", "other_app", &out));
  // What it may do: read and change records.
  EXPECT_TRUE(g_server->psql("SELECT count(*) FROM " + t + ";\n", "kalvoio",
                             "kalvoio_app", &out));
  EXPECT_EQ(out, "1\n");
  held->close();

  // Nothing changed: every file as it was, its definition as stored.
  EXPECT_EQ(read_one(uri_, "/p/APART.DAT", "A"), rec("A", "x", "u1", "ours"));
  EXPECT_EQ(read_one(other, "/p/APART.DAT", "A"),
            rec("A", "x", "u1", "theirs"));
  EXPECT_TRUE(g_server->psql(
      "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
      "s ON s.oid = c.relnamespace WHERE s.nspname = 'kalvoio' AND "
      "pg_catalog.pg_get_userbyid(c.relowner) <> 'kalvoio_owner';\n",
      "kalvoio", "postgres", &out));
  EXPECT_EQ(out, "0\n");

  // Two roots that make two practices' paths one name: still two files.
  setenv("KALVOIO_NAME_ROOT", "/mnt/a", 1);
  engine::reload_settings_for_tests();
  ASSERT_TRUE(make_dirs(uri_, {"/mnt/a/DATA"}));
  make_one(uri_, "/mnt/a/DATA/PAT.DAT", rec("P", "x", "u1", "our patient"));
  setenv("KALVOIO_NAME_ROOT", "/srv/b", 1);
  engine::reload_settings_for_tests();
  EXPECT_EQ(read_one(other, "/srv/b/DATA/PAT.DAT", "P"), "35");
  ASSERT_TRUE(make_dirs(other, {"/srv/b/DATA"}));
  make_one(other, "/srv/b/DATA/PAT.DAT", rec("P", "x", "u1", "their patient"));
  EXPECT_EQ(read_one(uri_, "/srv/b/DATA/PAT.DAT", "P"),
            rec("P", "x", "u1", "our patient"));
  unsetenv("KALVOIO_NAME_ROOT");
  engine::reload_settings_for_tests();

  // The set-up run again changes nothing that is right.
  ASSERT_TRUE(g_server->set_up_practice("kalvoio", &out)) << out;
  EXPECT_EQ(read_one(uri_, "/p/APART.DAT", "A"), rec("A", "x", "u1", "ours"));
  // A file of the practice is removed through the library.
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  EXPECT_EQ(to_string(st->remove("/p/APART.DAT")), "00");
  EXPECT_EQ(read_one(uri_, "/p/APART.DAT", "A"), "35");
}

// A file is created only in a directory of the practice: elsewhere an
// output open answers "30" (and leaves no name behind), an input open and
// a request lock "35", as on the local disk;
// `make_directory` makes a directory with those above it.
TEST_F(PgStorageTest, FilesAreCreatedOnlyInThePracticesDirectories) {
  EXPECT_EQ(open_status("/nodir/X.DAT", OpenMode::kOutput, 'x'), "30");
  EXPECT_EQ(open_status("/nodir/S.DAT", OpenMode::kOutput, 'x', seq_def(10)),
            "30");
  EXPECT_EQ(open_status("/nodir/X.DAT", OpenMode::kInput, '-'), "35");
  EXPECT_EQ(open_status("/nodir/X.DAT", OpenMode::kInputOutput, 'w'), "35");
  Status failure;
  engine::Storage* st = engine::pg_storage(uri_.c_str(), &failure);
  ASSERT_TRUE(st);
  intptr_t h = 0;
  EXPECT_EQ(to_string(st->request_lock("/nodir/CUSTOMER.DAT", &h)), "35");
  EXPECT_EQ(file_number(*g_server, "kalvoio", "/nodir/X.DAT"), "");
  // A directory that holds a file of the practice is one; a directory
  // below it is not.
  EXPECT_EQ(open_status("/p/NEWFILE.DAT", OpenMode::kOutput, 'x'), "00");
  EXPECT_EQ(open_status("/p/below/X.DAT", OpenMode::kOutput, 'x'), "30");
  ASSERT_TRUE(make_dirs(uri_, {"/nodir/a/b"}));
  for (const char* p : {"/nodir/X.DAT", "/nodir/a/X.DAT", "/nodir/a/b/X.DAT"})
    EXPECT_EQ(open_status(p, OpenMode::kOutput, 'x'), "00") << p;
  ASSERT_TRUE(make_dirs(uri_, {"/nodir/a/b"}));  // made already: fine
}

// The set-up of an earlier version (every file's table the application
// role's): until `kalvoio server-setup` runs, the files read as before
// and a new file is refused with one message that says what to do; the
// set-up then hands every table to the owner, knows the directories that
// hold files, and every file keeps its records.
TEST(PgStorageSetup, AnEarlierSetUpIsBroughtUpToDate) {
  std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  PgServer server;
  ASSERT_TRUE(server.start(false, false, &why)) << why;
  // No set-up at all: one message that names what is missing.
  std::string out;
  ASSERT_TRUE(server.psql(
      "CREATE ROLE kalvoio_owner NOLOGIN;\nCREATE ROLE kalvoio_app LOGIN;\n"
      "CREATE DATABASE kalvoio OWNER kalvoio_owner ENCODING 'UTF8' "
      "LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;\n",
      "postgres", "postgres", &out))
      << out;
  const std::string env = "KALVOIO_STORAGE='" + server.uri() + "' ";
  int rc = 0;
  out = run(env + KALVOIO_TOOL " info /p/OLD.DAT", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("database has no kalvoio catalog: it is not set up for "
                     "kalvoio; run kalvoio server-setup"),
            std::string::npos)
      << out;
  // The earlier set-up, and a file made as its library made one.
  ASSERT_TRUE(server.psql(
      "\\connect kalvoio\n"
      "REVOKE ALL ON SCHEMA public FROM PUBLIC;\n"
      "SET ROLE kalvoio_owner;\n"
      "CREATE SCHEMA kalvoio;\n"
      "CREATE TABLE kalvoio.catalog (number integer GENERATED ALWAYS AS "
      "IDENTITY (MAXVALUE 16777215) PRIMARY KEY, path text NOT NULL UNIQUE, "
      "indexed boolean NOT NULL, record_length integer NOT NULL, keys "
      "integer[] NOT NULL);\n"
      "GRANT USAGE, CREATE ON SCHEMA kalvoio TO kalvoio_app;\n"
      "GRANT SELECT ON kalvoio.catalog TO kalvoio_app;\n"
      "GRANT INSERT (path, indexed, record_length, keys) ON kalvoio.catalog "
      "TO kalvoio_app;\n"
      "GRANT UPDATE (indexed, record_length, keys) ON kalvoio.catalog TO "
      "kalvoio_app;\n"
      "RESET ROLE;\n"
      "SET ROLE kalvoio_app;\n"
      "INSERT INTO kalvoio.catalog (path, indexed, record_length, keys) "
      "VALUES ('/old/OLD.DAT', true, 32, '{0,6,0,6,4,1,10,4,0}');\n"
      "CREATE TABLE kalvoio.f1 (k0 bytea PRIMARY KEY, id bigint NOT NULL, "
      "a1 bytea NOT NULL UNIQUE, a2 bytea NOT NULL UNIQUE, rec bytea NOT "
      "NULL);\n"
      "CREATE SEQUENCE kalvoio.s1 INCREMENT BY 3 MINVALUE 1 START 1;\n"
      "SELECT setval('kalvoio.s1', 1);\n"
      "INSERT INTO kalvoio.f1 VALUES ('A     '::bytea, 1, 'x   '::bytea || "
      "'\\x0000000000000002'::bytea, 'u1  '::bytea, convert_to('A     x   "
      "u1  ' || rpad('kept', 18), 'UTF8'));\n",
      "postgres", "postgres", &out))
      << out;
  EXPECT_EQ(read_one(server.uri(), "/old/OLD.DAT", "A"),
            rec("A", "x", "u1", "kept"));
  out = run(
      env + KALVOIO_TOOL " create /old/NEW.DAT --record-length 32 --key 0:6",
      &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("lacks the functions of this version's set-up: it was "
                     "set up by an earlier version; run kalvoio server-setup"),
            std::string::npos)
      << out;

  ASSERT_TRUE(server.set_up_practice("kalvoio", &out)) << out;
  EXPECT_NE(out.find("gave 2 tables and sequences of files to kalvoio_owner"),
            std::string::npos)
      << out;
  EXPECT_FALSE(
      server.psql("DROP TABLE kalvoio.f1;\n", "kalvoio", "kalvoio_app", &out));
  EXPECT_FALSE(server.psql("CREATE TABLE kalvoio.f9 (i integer);\n", "kalvoio",
                           "kalvoio_app", &out));
  EXPECT_EQ(read_one(server.uri(), "/old/OLD.DAT", "A"),
            rec("A", "x", "u1", "kept"));
  make_one(server.uri(), "/old/NEW.DAT", rec("B", "y", "u2", "new"));
  make_one(server.uri(), "/old/OLD.DAT", rec("C", "z", "u3", "again"));
  EXPECT_EQ(read_one(server.uri(), "/old/OLD.DAT", "C"),
            rec("C", "z", "u3", "again"));
}

// The set-up SQL that docs/deploying.md shows is the one the command runs.
TEST(PgStorageSetup, TheDocumentedSqlIsTheCommandsOwn) {
  std::ifstream f(KALVOIO_SOURCE_DIR "/engine/pg/server_setup.sql");
  std::stringstream all;
  all << f.rdbuf();
  ASSERT_FALSE(all.str().empty());
  EXPECT_EQ(testing::deploying_sql(), all.str());
}

// The round-trip counter counts the waits for the server: one for a read
// by key and one for a write, each of which must hear the server, and
// few for a browse whose windows answer many reads (an input open that
// allows no writers).
TEST_F(PgStorageTest, TheRoundTripCounterCountsWaitsForTheServer) {
  auto w = open("/p/TRIPS.DAT", OpenMode::kOutput, 'x');
  ASSERT_TRUE(w);
  const int n = 100;
  uint64_t before = engine::pg_round_trips();
  for (int i = 0; i < n; ++i) {
    char pk[8], u[8];
    std::snprintf(pk, sizeof pk, "%05d", i);
    std::snprintf(u, sizeof u, "%04d", i);
    ASSERT_EQ(change(w.get(), Change::kWrite, rec(pk, "d", u)),
              i == 0 ? "00" : "02");
  }
  EXPECT_EQ(engine::pg_round_trips() - before, static_cast<uint64_t>(n));
  w->close();
  auto r = open("/p/TRIPS.DAT", OpenMode::kInput, 'r');
  ASSERT_TRUE(r);
  Entry e;
  before = engine::pg_round_trips();
  EXPECT_EQ(read(r.get(), 0, pad("00042", 6), &e).substr(0, 5), "00042");
  EXPECT_EQ(engine::pg_round_trips() - before, 1u);
  before = engine::pg_round_trips();
  EXPECT_EQ(order(r.get(), 0).size(), static_cast<size_t>(n));
  const uint64_t browse = engine::pg_round_trips() - before;
  EXPECT_GE(browse, 1u);
  EXPECT_LT(browse, static_cast<uint64_t>(n / 10));
  r->close();
}

}  // namespace
}  // namespace kalvoio::pgtest
