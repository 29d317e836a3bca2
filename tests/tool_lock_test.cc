// Tests of the kalvoio command (tool_fixture.h) beside other programs:
// lock, who, and call (one call of an entry, and its wait for a locked
// record).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/storage_under_test.h"
#include "tests/tool_fixture.h"

namespace kalvoio::tool_test {
namespace {

// ------------------------------------------------------------------ lock

// Does `err` open with the line that tells a wait of `tool` for a record
// that `holder` (a kalvoio lock in another process) has locked, naming
// it: its process and program on the local disk; on a server its
// session's server process, the application's name and the client?
::testing::AssertionResult TellsTheWait(const std::string& err,
                                        const std::string& tool,
                                        const Background& holder) {
  const std::string line = err.substr(0, err.find('\n') + 1);
  const std::string start =
      "kalvoio " + tool + ": the record is locked by another open (";
  const std::string end = "); waiting\n";
  bool ok = line.rfind(start, 0) == 0 &&
            line.size() > start.size() + end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0;
  if (ok) {
    const std::string who =
        line.substr(start.size(), line.size() - start.size() - end.size());
    ok = kalvoio::storage_test::on_local_disk()
             ? who == "process " + std::to_string(holder.pid()) + ", kalvoio"
             : who.rfind("server process ", 0) == 0 && has(who, ", kalvoio") &&
                   has(who, " from ");
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no such line in: " << err;
}

TEST_F(ToolTest, LockHoldsARecordUntilToldToLetGo) {
  make_file("A.DAT", records_of({1, 2, 3, 4}));
  const std::vector<std::string> wait = {"KALVOIO_LOCK_WAIT_MS=100"};
  {
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("dump {D}/A.DAT", wait);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err,
                    "read after 2 records: the record is locked by "
                    "another open (9/068)"))
        << r.err;
    EXPECT_TRUE(TellsTheWait(r.err, "dump", lock));  // first, naming it
    EXPECT_EQ(r.out, as_lines(records_of({1, 2})));
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000004", wait).exit, 0);
    // A second lock of the record waits for the first.
    Background second(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ::usleep(200 * 1000);  // let it start waiting
    lock.close_stdin();
    EXPECT_EQ(lock.wait(), 0);
    EXPECT_EQ(second.line(), "locked");
    second.close_stdin();
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_EQ(kv("dump {D}/A.DAT", wait).exit, 0);
  {
    // --seconds ends the hold by itself, with standard input still open.
    Background lock(KALVOIO_TOOL,
                    {"lock", path("A.DAT"), "P000000001", "--seconds", "1"});
    ASSERT_EQ(lock.line(), "locked");
    EXPECT_EQ(lock.wait(), 0);
  }
  {
    // A signal ends it; --hex names the key by its bytes.
    Background lock(KALVOIO_TOOL,
                    {"lock", path("A.DAT"), "50303030303030303032", "--hex"});
    ASSERT_EQ(lock.line(), "locked");
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000002 --limit 1", wait).exit, 1);
    lock.signal(SIGTERM);
    EXPECT_EQ(lock.wait(), 0);
  }
  EXPECT_EQ(kv("dump {D}/A.DAT --from P000000002 --limit 1", wait).exit, 0);
  Result r = kv("lock {D}/A.DAT P000000009");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "no record with prime key \"P000000009\"")) << r.err;
  EXPECT_EQ(r.out, "");
}

// who names every other process's open of a file, how it has it open and
// the records it has locked; a holder that was killed holds nothing and is
// not named. On the local disk an open is named by its process; on a
// server by its session (the server's process for it, the application's
// name and the client).
TEST_F(ToolTest, WhoNamesTheOpensOfAFileAndTheirLocks) {
  const bool local = kalvoio::storage_test::on_local_disk();
  make_file("A.DAT", records_of({1, 2, 3}));
  Result r = kv("who {D}/A.DAT");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, path("A.DAT") + ": 0 opens\n");
  {
    Background a(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    Background b(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ASSERT_EQ(a.line(), "locked");
    ASSERT_EQ(b.line(), "locked");
    r = kv("who {D}/A.DAT");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, path("A.DAT") + ": 2 opens\n")) << r.out;
    for (auto [who, key] : {std::pair{&a, "P000000002"}, {&b, "P000000003"}}) {
      const std::string locks =
          "\n    holds the lock of the record \"" + std::string(key) + "\"";
      const size_t at = r.out.find(locks);
      ASSERT_NE(at, std::string::npos) << r.out;
      const size_t begin = r.out.rfind("\n", at - 1) + 1;
      const std::string line = r.out.substr(begin, at - begin);
      const std::string process =
          local ? "  process " + std::to_string(who->pid()) + " (kalvoio), "
                : "  process ";
      EXPECT_EQ(line.rfind(process, 0), 0u) << line;
      if (!local) {
        EXPECT_TRUE(has(line, " (kalvoio from ")) << line;
      }
      EXPECT_TRUE(has(line, ": input-output or output")) << line;
    }
    r = kv("who {D}/A.DAT --format json");
    EXPECT_TRUE(has(r.out, "\"locked\":[\"P000000002\"]")) << r.out;
    if (local) {
      EXPECT_TRUE(has(r.out, "{\"pid\":" + std::to_string(a.pid()) +
                                 ",\"program\":\"kalvoio\",\"started\":"))
          << r.out;
    }
    b.signal(SIGKILL);
    b.wait();
    // The server ends the killed holder's session once it sees its
    // connection closed.
    for (int i = 0; i < 200 && !has(r.out, ": 1 open\n"); ++i) {
      ::usleep(50 * 1000);
      r = kv("who {D}/A.DAT");
    }
    EXPECT_TRUE(has(r.out, ": 1 open\n")) << r.out;
    EXPECT_FALSE(has(r.out, "P000000003")) << r.out;
    a.close_stdin();
    EXPECT_EQ(a.wait(), 0);
  }
  for (int i = 0; i < 200 && !has(r.out, ": 0 opens\n"); ++i) {
    ::usleep(50 * 1000);
    r = kv("who {D}/A.DAT");
  }
  EXPECT_EQ(r.out, path("A.DAT") + ": 0 opens\n");
  r = kv("who {D}/MISSING.DAT");
  EXPECT_EQ(r.exit, 1);
}

// ------------------------------------------------------------------ call

TEST_F(ToolTest, CallMakesOneCallOfAnEntry) {
  ASSERT_EQ(kv("create {D}/INSCOMP.DAT --record-length 224 --key 0:4").exit, 0);
  std::string in;
  for (const char* k : {"A001", "B002", "C003"}) {
    std::string r(224, ' ');
    std::memcpy(r.data(), k, 4);
    std::memcpy(r.data() + 4, "company", 7);
    in += r;
  }
  spit(path("IN"), in);
  ASSERT_EQ(kv("load {D}/INSCOMP.DAT {D}/IN").exit, 0);
  std::string file_path = path("INSCOMP.DAT");
  file_path.resize(24, ' ');

  Result r = kv("call INSCIO 30 --dir {D} --record B002");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "return code:  000\n"
            "file status:  \"00\"\n"
            "status ext:   \"   \"\n"
            "file path:    \"" +
                file_path +
                "\"\n"
                "open state:   547 I\n"
                "record:       \"B002company\"\n");
  r = kv("call INSCIO 30 --dir {D}/ --record Z999");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out, "return code:  004\nfile status:  \"23\"\n")) << r.out;

  {
    Background lock(KALVOIO_TOOL, {"lock", path("INSCOMP.DAT"), "A001"});
    ASSERT_EQ(lock.line(), "locked");
    r = kv("call INSCIO 30 --dir {D} --record A001");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.out,
                    "return code:  019\n"
                    "file status:  \"9/\"\n"
                    "status ext:   \"068\"\n"))
        << r.out;
    EXPECT_FALSE(has(r.err, "waiting")) << r.err;  // INSCIO's "30" waits not
  }
  {
    // ERRIO's "30" waits for a locked record, and says so first.
    ASSERT_EQ(kv("create {D}/ERRORS.DAT --record-length 58 --key 0:3").exit, 0);
    spit(path("IN"), "E01" + std::string(55, 'm'));
    ASSERT_EQ(kv("load {D}/ERRORS.DAT {D}/IN").exit, 0);
    Background lock(KALVOIO_TOOL, {"lock", path("ERRORS.DAT"), "E01"});
    ASSERT_EQ(lock.line(), "locked");
    r = kv("call ERRIO 30 --dir {D} --record E01",
           {"KALVOIO_LOCK_WAIT_MS=200"});
    EXPECT_TRUE(TellsTheWait(r.err, "call", lock));
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(has(r.out, "return code:  019\n")) << r.out;
    lock.close_stdin();
    EXPECT_EQ(lock.wait(), 0);
    r = kv("call ERRIO 30 --dir {D} --record E01");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.err, "");
  }

  r = kv("call NOSUCHIO 30 --dir {D}");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "'NOSUCHIO' is not an entry of the library")) << r.err;
  r = kv("call kalvoio_cancel 30 --dir {D}");
  EXPECT_EQ(r.exit, 1);
  r = kv("call INSCIO 30 --dir {D}", {"KALVOIO_LIBRARY=" + path("none.so")});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "cannot load the library")) << r.err;
}

}  // namespace
}  // namespace kalvoio::tool_test
