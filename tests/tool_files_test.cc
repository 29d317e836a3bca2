// Tests of the kalvoio command (tool_fixture.h) on the contents of files:
// mkdir, create and info, load and unload, dump, check and rebuild.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/lmdb/layout.h"
#include "tests/storage_under_test.h"
#include "tests/tool_fixture.h"

namespace kalvoio::tool_test {
namespace {

namespace layout = kalvoio::engine::layout;

// ---------------------------------------------------------- create, info

// A file is created only in a directory that exists; `kalvoio mkdir`
// makes one, with those above it, on the storage of the run (a server
// knows its directories only so), and a directory made already is fine.
TEST_F(ToolTest, MkdirMakesTheDirectoryFilesAreCreatedIn) {
  Result r = kv("create {D}/NEW/SUB/A.DAT " + std::string(kDef));
  EXPECT_EQ(r.exit, 1);
  if (!kalvoio::storage_test::on_local_disk()) {
    EXPECT_TRUE(has(r.err, "(30)")) << r.err;
  }
  r = kv("mkdir {D}/NEW/SUB {D}/OTHER");
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"NEW/SUB/A.DAT", "NEW/B.DAT", "OTHER/C.DAT"}) {
    r = kv("create {D}/" + std::string(f) + " " + std::string(kDef));
    EXPECT_EQ(r.exit, 0) << f << ": " << r.err;
  }
  EXPECT_EQ(kv("mkdir {D}/NEW").exit, 0);
  EXPECT_EQ(kv("info {D}/NEW/SUB/A.DAT").exit, 0);
  EXPECT_EQ(kv("mkdir").exit, 2);
}

TEST_F(ToolTest, CreateAndInfoOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Result r = kv("create {D}/A.DAT " + std::string(kDef));
  ASSERT_EQ(r.exit, 0) << r.err;
  r = kv("info {D}/A.DAT");
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 9u) << r.out;
  EXPECT_EQ(l[1], "organisation:   indexed");
  EXPECT_EQ(l[2], "record length:  40");
  EXPECT_EQ(l[3], "keys:           3");
  EXPECT_EQ(l[4], "  key 0 (prime): offset 0, length 10 (positions 1-10)");
  EXPECT_EQ(l[5],
            "  key 1:         offset 10, length 10 (positions 11-20), "
            "duplicates");
  EXPECT_EQ(l[6], "  key 2:         offset 20, length 8 (positions 21-28)");
  EXPECT_EQ(l[7], "records:        0");
  EXPECT_TRUE(has(l[8], "data file " +
                            std::to_string(fs::file_size(path("A.DAT"))) +
                            " bytes, lock file " +
                            std::to_string(fs::file_size(path("A.DAT-lock")))))
      << l[8];

  spit(path("IN"), records_of({4, 5, 6}));
  ASSERT_EQ(kv("load {D}/A.DAT {D}/IN").exit, 0);
  EXPECT_TRUE(has(kv("info {D}/A.DAT").out, "records:        3\n"));

  // An existing file is replaced only with --force, and then is empty.
  r = kv("create {D}/A.DAT --record-length 20 --key 2:4");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "exists")) << r.err;
  EXPECT_TRUE(has(kv("info {D}/A.DAT").out, "records:        3\n"));
  ASSERT_EQ(kv("create {D}/A.DAT --record-length 20 --key 2:4 --force").exit,
            0);
  r = kv("info {D}/A.DAT");
  EXPECT_TRUE(has(r.out, "record length:  20\n")) << r.out;
  EXPECT_TRUE(has(r.out, "records:        0\n")) << r.out;

  // A directory that does not exist: nothing created.
  r = kv("create {D}/NO/B.DAT --record-length 20 --key 0:4");
  EXPECT_EQ(r.exit, 1);
  EXPECT_FALSE(fs::exists(path("NO")));
}

// ---------------------------------------------------------- load, unload

TEST_F(ToolTest, LoadReportsDuplicatesAndUnloadRoundTrips) {
  const int n = 20000;
  make_file("A.DAT", records_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // First a record whose key 2 value another record has; then every id,
  // ten of them already on file; then a repeat from the input itself.
  std::vector<int> order = scrambled(n);
  std::string in = record(50000, "CLASH", "x");
  std::memcpy(in.data() + 20, "N0000005", 8);
  in += records_of(order) + record(12345);
  spit(path("IN"), in);
  Result r = kv("load {D}/A.DAT {D}/IN --batch 3000");  // seven batches
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "loaded 19990 of 20002 records into")) << r.out;
  EXPECT_TRUE(has(r.out, "12 records skipped as duplicates; the first:"))
      << r.out;
  std::vector<std::string> l = lines(r.out);
  auto at = std::find(l.begin(), l.end(),
                      "  \"P000050000\": key 2 value \"N0000005\" already on "
                      "file");
  EXPECT_NE(at, l.end()) << r.out;
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) {
                            return has(s, ": prime key already on file");
                          }),
            4)
      << r.out;

  // Unloaded in prime-key order: every id once.
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  r = kv("unload {D}/A.DAT {D}/OUT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "unloaded 20000 records of 40 bytes")) << r.out;
  EXPECT_EQ(slurp(path("OUT")), records_of(all));

  // In the order of key 1: by name, and among one name in the order the
  // records were written.
  std::vector<int> written = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int id : order)
    if (id > 9) written.push_back(id);
  std::stable_sort(written.begin(), written.end(), [](int a, int b) {
    return std::strcmp(kNames[a % 5], kNames[b % 5]) < 0;
  });
  ASSERT_EQ(kv("unload {D}/A.DAT {D}/OUT1 --key 1").exit, 0);
  EXPECT_EQ(slurp(path("OUT1")), records_of(written));

  // The unloaded file loads into a new file that unloads the same.
  ASSERT_EQ(kv("create {D}/B.DAT " + std::string(kDef)).exit, 0);
  r = kv("load {D}/B.DAT {D}/OUT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "loaded 20000 of 20000 records")) << r.out;
  ASSERT_EQ(kv("unload {D}/B.DAT {D}/OUT2").exit, 0);
  EXPECT_EQ(slurp(path("OUT2")), slurp(path("OUT")));

  // An input that is not a whole number of records loads nothing; an
  // unload refused leaves the old output as it was.
  spit(path("BAD"), records_of({90001, 90002}) + "x");
  r = kv("load {D}/B.DAT {D}/BAD");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "not a whole number of 40-byte records")) << r.err;
  EXPECT_TRUE(has(kv("info {D}/B.DAT").out, "records:        20000\n"));
  r = kv("unload {D}/B.DAT {D}/OUT --key 5");
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(slurp(path("OUT")), records_of(all));
}

TEST_F(ToolTest, UnloadWaitsForNoWritersUnlessShared) {
  make_file("A.DAT", records_of({1, 2, 3}));
  Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000009"});
  ASSERT_EQ(lock.line(), "");  // no such record: it ends at once
  EXPECT_EQ(lock.wait(), 1);

  Background holder(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000001"});
  ASSERT_EQ(holder.line(), "locked");
  // An input-output open elsewhere: a plain unload is refused, a shared
  // one waits for the locked record (here: gives up after 100 ms).
  Result r = kv("unload {D}/A.DAT {D}/OUT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "--shared")) << r.err;
  r = kv("unload {D}/A.DAT {D}/OUT --shared", {"KALVOIO_LOCK_WAIT_MS=100"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "9/068")) << r.err;
  EXPECT_FALSE(fs::exists(path("OUT")));
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(kv("unload {D}/A.DAT {D}/OUT --shared").exit, 0);
  EXPECT_EQ(slurp(path("OUT")), records_of({1, 2, 3}));
}

// ------------------------------------------------------------------ dump

TEST_F(ToolTest, DumpFollowsAKeyFromAValue) {
  std::vector<int> ids = scrambled(30);
  std::string odd = record(30, "ODD", "");
  odd[28] = '\x01';
  odd[29] = '\xE9';
  make_file("A.DAT", records_of(ids) + odd);
  std::vector<int> sorted(30);
  for (int i = 0; i < 30; ++i) sorted[i] = i;
  // From TAYLOR on key 1: TAYLOR, then WILSON, each in the order written.
  std::vector<int> taylor_on;
  for (const char* name : {"TAYLOR", "WILSON"})
    for (int id : ids)
      if (std::strcmp(kNames[id % 5], name) == 0) taylor_on.push_back(id);

  struct Case {
    const char* args;
    std::string out;
  };
  const std::string odd_text = "P000000030ODD       N0000030..          ";
  const Case cases[] = {
      {"", as_lines(records_of(sorted)) + odd_text + "\n"},
      {"--limit 2", as_lines(records_of({0, 1}))},
      {"--from P000000025 --limit 3", as_lines(records_of({25, 26, 27}))},
      {"--from P00000002",
       as_lines(records_of({20, 21, 22, 23, 24, 25, 26, 27, 28, 29})) +
           odd_text + "\n"},
      {"--from-hex 503030303030303032 --limit 1", as_lines(record(20))},
      {"--from Q", ""},
      {"--key 1 --from TAYLOR", as_lines(records_of(taylor_on))},
      {"--key 2 --from N0000029", as_lines(record(29)) + odd_text + "\n"},
      {"--key 1 --from ODD --limit 1 --format json",
       "[\n{\"key\": \"ODD       \", \"record\": \"P000000030ODD       "
       "N0000030\\u0001\\u00E9          \"}\n]\n"},
      {"--from Q --format json", "[\n]\n"},
      {"--from P000000030 --format hex",
       "record 1, key \"P000000030\"\n"
       "  000000  50 30 30 30 30 30 30 30 33 30 4F 44 44 20 20 20  "
       "|P000000030ODD   |\n"
       "  000010  20 20 20 20 4E 30 30 30 30 30 33 30 01 E9 20 20  "
       "|    N0000030..  |\n"
       "  000020  20 20 20 20 20 20 20 20                          "
       "|        |\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = kv("dump {D}/A.DAT " + std::string(c.args));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// ------------------------------------------------------- check, rebuild

// Deletes the first entry of alternate key 1 and adds an entry to key 2
// that no record has, through LMDB itself.
void damage(const std::string& file) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, layout::kMaxDatabases);
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  MDB_dbi k1, k2;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[1], 0, &k1), 0);
  ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[2], 0, &k2), 0);
  MDB_cursor* c;
  MDB_val k, v;
  ASSERT_EQ(mdb_cursor_open(txn, k1, &c), 0);
  ASSERT_EQ(mdb_cursor_get(c, &k, &v, MDB_FIRST), 0);
  ASSERT_EQ(mdb_cursor_del(c, 0), 0);
  mdb_cursor_close(c);
  MDB_val stray{8, const_cast<char*>("ZZZZZZZZ")};
  MDB_val prime{10, const_cast<char*>("P999999999")};
  ASSERT_EQ(mdb_put(txn, k2, &stray, &prime, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST_F(ToolTest, CheckFindsFaultsAndRebuildRepairsThemOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // Written in scrambled order, so that the order among duplicates of key
  // 1 is not the prime-key order, and many transactions long.
  std::vector<int> ids = scrambled(200);
  ASSERT_EQ(kv("create {D}/C.DAT " + std::string(kDef)).exit, 0);
  for (int part = 0; part < 4; ++part) {
    spit(path("IN"),
         records_of(std::vector<int>(ids.begin() + part * 50,
                                     ids.begin() + part * 50 + 50)));
    ASSERT_EQ(kv("load {D}/C.DAT {D}/IN").exit, 0);
  }
  Result r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out, path("C.DAT") + ": sound: 200 records, 3 keys\n");
  const std::string by_key1 = kv("dump {D}/C.DAT --key 1").out;
  const std::string by_key2 = kv("dump {D}/C.DAT --key 2").out;
  ASSERT_EQ(lines(by_key1).size(), 200u);

  damage(path("C.DAT"));
  r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out,
                  "fault: key 1: record without its alternate key "
                  "entry\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 1: alternate key entries without their "
                  "record\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 2: alternate key entries without their "
                  "record\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "not sound: 3 faults in 200 records")) << r.out;

  const std::vector<std::string> names = listing();
  r = kv("rebuild {D}/C.DAT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(
      r.out, "rebuilt " + path("C.DAT") + ": 200 records, 2 alternate keys"))
      << r.out;
  r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(kv("dump {D}/C.DAT --key 1").out, by_key1);
  EXPECT_EQ(kv("dump {D}/C.DAT --key 2").out, by_key2);
  EXPECT_EQ(listing(), names);  // the new file took the old one's place

  // The rebuilt file takes new records after the old among duplicates.
  spit(path("IN"), records_of({300, 305}));
  ASSERT_EQ(kv("load {D}/C.DAT {D}/IN").exit, 0);
  EXPECT_EQ(kv("check {D}/C.DAT").exit, 0);
  std::vector<std::string> l =
      lines(kv("dump {D}/C.DAT --key 1 --from SMITH --limit 42").out);
  ASSERT_EQ(l.size(), 42u);
  EXPECT_EQ(l[40], record(300));
  EXPECT_EQ(l[41], record(305));
}

TEST_F(ToolTest, RebuildRefusesAFileInUseOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  make_file("A.DAT", records_of({1, 2, 3}));
  struct stat before;
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &before), 0);
  {
    // Open in another process.
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("rebuild {D}/A.DAT");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "is in use")) << r.err;
  }
  struct stat after;
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  {
    // Opened and closed by a process that still runs: it let go of the
    // file's storage with its last close, so nothing stands in the way.
    Background holder(TOOL_HOLDER, {path("A.DAT")});
    ASSERT_EQ(holder.line(), "closed");
    Result r = kv("rebuild {D}/A.DAT");
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(kv("dump {D}/A.DAT").out, as_lines(records_of({1, 2, 3})));
  EXPECT_EQ(kv("check {D}/A.DAT").exit, 0);
}

}  // namespace
}  // namespace kalvoio::tool_test
