// A locked rewrite that a server makes at once (the lock test in the
// change's own statements) gives what the steps give where the order of
// duplicates is at stake: a rewrite that gives a key with duplicates a
// value waits for every other change giving that value, and only then
// looks for other records with it and draws its place. Here another
// session holds the key's value locks while the rewrite waits for them,
// and meanwhile commits a record with the value: the rewrite must see it
// ("02") and come after it among the duplicates.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/file.h"
#include "io_test_util.h"

namespace {

using namespace kalvoio::engine;

constexpr uint32_t kRecLen = 32;

// Prime key [0,6), a key with duplicates [6,10), a unique key [10,14).
FileDef def_at(const std::string& path) {
  FileDef d;
  d.organisation = Organisation::kIndexed;
  d.record_length = kRecLen;
  d.key_count = 3;
  d.keys[0] = {0, 6, false};
  d.keys[1] = {6, 4, true};
  d.keys[2] = {10, 4, false};
  d.lock_mode = LockMode::kManual;
  d.path_area = path.data();
  d.path_area_length = path.size();
  return d;
}

std::string rec(const char* pk, const char* dup, const char* uniq) {
  std::string r(kRecLen, '.');
  std::memcpy(&r[0], pk, 6);
  std::memcpy(&r[6], dup, 4);
  std::memcpy(&r[10], uniq, 4);
  return r;
}

// One statement on `c` with text parameters; its first value ("" when
// none), failing the test when it fails.
std::string sql(PGconn* c, const char* text,
                std::initializer_list<const char*> v) {
  PGresult* r = PQexecParams(c, text, static_cast<int>(v.size()), nullptr,
                             v.begin(), nullptr, nullptr, 0);
  ExecStatusType st = PQresultStatus(r);
  EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
      << text << ": " << PQerrorMessage(c);
  std::string out =
      st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return out;
}

class AtOnceOnAServer : public ::testing::TestWithParam<bool> {};

TEST_P(AtOnceOnAServer, ALockedRewriteSeesTheValueCommittedWhileItWaited) {
  const char* uri = std::getenv("KALVOIO_STORAGE");
  ASSERT_NE(uri, nullptr);
  use_changes_at_once(GetParam());
  kalvoio::testing::ScratchDir dir;
  const std::string path = dir.path() + "VAL.DAT";
  const FileDef def = def_at(path);
  {
    File out;
    ASSERT_EQ(out.open(def, OpenMode::kOutput), kOk);
    ASSERT_EQ(out.write(rec("K00001", "AAAA", "U001").data()), kOk);
    ASSERT_EQ(out.close(), kOk);
  }
  File f;
  ASSERT_EQ(f.open(def, OpenMode::kInputOutput), kOk);

  PGconn* c = PQconnectdb(uri);
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  const std::string leaf =
      dir.path().substr(dir.path().rfind('/', dir.path().size() - 2));
  const std::string number =
      sql(c, "SELECT number FROM kalvoio.catalog WHERE path ILIKE $1",
          {("%" + leaf + "VAL.DAT").c_str()});
  ASSERT_FALSE(number.empty());
  // Every change giving key 1 a value takes the key's lock shared first.
  const std::string key_class = std::to_string((1 << 24) | std::stoi(number));
  sql(c, "SELECT pg_advisory_lock($1::int, 0)", {key_class.c_str()});

  Status rewritten = kOk;
  bool read_done = false;
  std::thread t([&] {
    std::string area = rec("K00001", "    ", "    ");
    const std::string r = rec("K00001", "ZZZZ", "U001");
    rewritten = f.rewrite_locked(area.data(), r.data(), &read_done);
  });
  // The rewrite waits for the key's lock; meanwhile a record with the
  // value is committed.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = sql(c,
                  "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = "
                  "'advisory' AND NOT granted AND classid = $1::bigint::oid "
                  "AND objid = 0 AND objsubid = 2",
                  {key_class.c_str()}) != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting) << "the rewrite never waited for the value's lock";
  const std::string t_name = "kalvoio.f" + number,
                    s_name = "kalvoio.s" + number;
  sql(c,
      ("INSERT INTO " + t_name +
       " (k0, id, a1, a2, rec) SELECT 'K00002'::bytea, s.v, 'ZZZZ'::bytea || "
       "int8send(s.v + 1), 'U002'::bytea, $1::bytea FROM (SELECT nextval('" +
       s_name + "') AS v) s")
          .c_str(),
      {rec("K00002", "ZZZZ", "U002").c_str()});
  sql(c, "SELECT pg_advisory_unlock($1::int, 0)", {key_class.c_str()});
  t.join();
  PQfinish(c);

  EXPECT_EQ(rewritten, kDuplicateAlt);
  EXPECT_TRUE(read_done);
  // The rewritten record comes after the one committed while it waited.
  std::string order, r(kRecLen, ' ');
  std::memcpy(&r[6], "ZZZZ", 4);
  ASSERT_EQ(f.start(1, r.data()), kOk);
  while (f.read_next(r.data()).is_class0()) order += r.substr(0, 6) + " ";
  EXPECT_EQ(order, "K00002 K00001 ");
  EXPECT_EQ(f.close(), kOk);
  use_changes_at_once(true);
}

// Two files of different shapes open in one process share its session:
// the changes made at once of each must run that file's own statements
// (a statement prepared for one file and run for the other would change
// the wrong table or fail).
TEST_P(AtOnceOnAServer, TwoFilesOnOneSessionEachChangeTheirOwnRecords) {
  use_changes_at_once(GetParam());
  kalvoio::testing::ScratchDir dir;
  const std::string pa = dir.path() + "A.DAT", pb = dir.path() + "B.DAT";
  const FileDef da = def_at(pa);
  FileDef db;
  db.organisation = Organisation::kIndexed;
  db.record_length = 20;
  db.key_count = 2;
  db.keys[0] = {4, 8, false};
  db.keys[1] = {0, 4, true};
  db.lock_mode = LockMode::kManual;
  db.path_area = pb.data();
  db.path_area_length = pb.size();
  const std::string b1 = "DDDDBKEY0001........", b2 = "EEEEBKEY0002........";
  {
    File out;
    ASSERT_EQ(out.open(da, OpenMode::kOutput), kOk);
    ASSERT_EQ(out.write(rec("K00001", "AAAA", "U001").data()), kOk);
    ASSERT_EQ(out.write(rec("K00002", "EEEE", "U002").data()), kOk);
    ASSERT_EQ(out.close(), kOk);
    ASSERT_EQ(out.open(db, OpenMode::kOutput), kOk);
    ASSERT_EQ(out.write(b1.data()), kOk);
    ASSERT_EQ(out.write(b2.data()), kOk);
    ASSERT_EQ(out.close(), kOk);
  }
  File a, b;
  ASSERT_EQ(a.open(da, OpenMode::kInputOutput), kOk);
  ASSERT_EQ(b.open(db, OpenMode::kInputOutput), kOk);
  bool read_done = false;
  for (int round = 0; round < 2; ++round) {
    std::string area = rec("K00001", "    ", "    ");
    const std::string ra = rec("K00001", round ? "CCCC" : "BBBB", "U001");
    EXPECT_EQ(a.rewrite_locked(area.data(), ra.data(), &read_done), kOk);
    std::string barea = b1;
    std::string rb = b1;
    rb[12] = static_cast<char>('x' + round);
    EXPECT_EQ(b.rewrite_locked(barea.data(), rb.data(), &read_done), kOk);
  }
  EXPECT_EQ(a.erase(rec("K00002", "    ", "    ").data()), kOk);
  EXPECT_EQ(b.erase(b2.data()), kOk);
  std::string r(kRecLen, ' ');
  std::memcpy(&r[0], "K00001", 6);
  ASSERT_EQ(a.read(0, r.data()), kOk);
  EXPECT_EQ(r, rec("K00001", "CCCC", "U001"));
  std::memcpy(&r[0], "K00002", 6);
  EXPECT_EQ(a.read(0, r.data()), kNotFound);
  std::string q = b1;
  ASSERT_EQ(b.read(0, q.data()), kOk);
  EXPECT_EQ(q, "DDDDBKEY0001y.......");
  q = b2;
  EXPECT_EQ(b.read(0, q.data()), kNotFound);
  EXPECT_EQ(a.close(), kOk);
  EXPECT_EQ(b.close(), kOk);
  use_changes_at_once(true);
}

INSTANTIATE_TEST_SUITE_P(TheTwoWays, AtOnceOnAServer, ::testing::Bool(),
                         [](const auto& p) {
                           return p.param ? "AtOnce" : "StepByStep";
                         });

}  // namespace
