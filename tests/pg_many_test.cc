// Many programs at once on one server, each with many files open (the
// helper tests/pg_program.cc, started as its own program under a name of
// its own): every call works, and the server sees at most two sessions a
// program (the one of all its opens and the one of its request locks),
// each named after its program and host: 200 programs of 10 files on a
// server of max_connections = 250, which one session per open (2000) could
// never serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine_mp_harness.h"
#include "tests/pg_server.h"
#include "tests/pg_test_util.h"

namespace kalvoio::pgtest {
namespace {

using engine::to_string;
using testing::PgServer;

TEST(PgManyPrograms, EveryCallWorksOnAtMostTwoSessionsAProgram) {
  std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  constexpr int programs = 200;
  constexpr int kFiles = 10;
  PgServer server;
  server.add_config("max_connections = 250");
  ASSERT_TRUE(server.start(false, true, &why)) << why;
  const std::string uri = server.uri();
  ASSERT_TRUE(make_dirs(uri, {"/p", "/p/MANY"}));
  // The files, made and closed before any helper starts.
  for (int k = 0; k < kFiles; ++k) {
    std::unique_ptr<StorageFile> f;
    ASSERT_EQ(to_string(open_file(uri, "/p/MANY/F" + std::to_string(k) + ".DAT",
                                  indexed_def(), OpenMode::kOutput,
                                  sharing('x'), &f)),
              "00");
    ASSERT_EQ(to_string(f->close()), "00");
  }
  // Each helper under a name of its own: the server tells their sessions
  // apart by the program's name.
  mp::Scratch dir;
  std::vector<std::unique_ptr<mp::Peer>> peers;
  for (int i = 0; i < programs; ++i) {
    const std::string name = dir.file("prog" + std::to_string(i));
    ASSERT_EQ(::symlink(PG_PROGRAM, name.c_str()), 0);
    peers.push_back(std::make_unique<mp::Peer>(
        std::vector<std::string>{uri, std::to_string(kFiles)},
        std::vector<std::string>{}, name));
  }
  // The sessions of each program, as the server names them: sampled
  // while the programs work (each takes a request lock once, which has
  // the second session while it is held) and once all have their files
  // open; the most each program had.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::map<std::string, int> most;
  auto sample = [&] {
    std::string out;
    ASSERT_TRUE(server.psql(
        "SELECT application_name, count(*) FROM pg_stat_activity WHERE "
        "application_name LIKE 'prog%' GROUP BY 1;\n",
        "postgres", "postgres", &out));
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t bar = line.find('|');
      ASSERT_NE(bar, std::string::npos) << line;
      int& m = most[line.substr(0, bar)];
      m = std::max(m, std::atoi(line.c_str() + bar + 1));
    }
  };
  for (const char* step : {"open", "work"}) {
    for (int i = 0; i < programs; ++i)
      peers[i]->send(std::string(step) + " " + std::to_string(i));
    for (int i = 0; i < 5; ++i) sample();
    for (int i = 0; i < programs; ++i)
      EXPECT_EQ(peers[i]->reply(120000), "00") << step << " of prog" << i;
  }
  sample();  // every program with its files open
  int top = 0;
  for (int i = 0; i < programs; ++i) {
    const std::string name =
        std::string("prog" + std::to_string(i) + "@" + host).substr(0, 63);
    ASSERT_TRUE(most.count(name)) << name;
    EXPECT_LE(most[name], 2) << name;
    top = std::max(top, most[name]);
  }
  EXPECT_EQ(most.size(), static_cast<size_t>(programs));
  std::printf("%d programs of %d files: at most %d sessions a program\n",
              programs, kFiles, top);
  for (int i = 0; i < programs; ++i) peers[i]->send("close");
  for (int i = 0; i < programs; ++i)
    EXPECT_EQ(peers[i]->reply(120000), "00") << "close of prog" << i;
}

}  // namespace
}  // namespace kalvoio::pgtest
