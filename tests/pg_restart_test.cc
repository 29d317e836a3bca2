// Programs of a practice at work while the server restarts: each keeps its
// claims file open, takes numbers, writes, reads and rewrites claims
// (tests/pg_restart_peer.cc). Each restart costs a program at most the one
// call it had in flight; no answer is wrong and no number is handed out
// twice. The long run restarts the server more often.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine_mp_harness.h"
#include "tests/pg_server.h"
#include "tests/pg_test_util.h"

namespace kalvoio::pgtest {
namespace {

using testing::PgServer;

void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(PgRestart, EachRestartCostsAProgramAtMostTheCallInFlight) {
  const std::string why = PgServer::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char* long_run = std::getenv("KALVOIO_LONG");
  const bool is_long = long_run && long_run[0] == '1';
  const int restarts = is_long ? 20 : 5;
  constexpr int kPrograms = 8;
  PgServer server;
  std::string failure;
  ASSERT_TRUE(server.start(false, true, &failure)) << failure;
  const std::string uri = server.uri();
  ASSERT_TRUE(make_dirs(uri, {"/practice"}));
  const std::vector<std::string> env{"KALVOIO_STORAGE=" + uri,
                                     "KALVOIO_RECONNECT_MS=60000"};
  const std::string dir = "/practice/";
  {
    mp::Peer init({"init", dir}, env, PG_RESTART_PEER);
    ASSERT_EQ(init.reply(), "00");
    mp::Peer put({"put", dir, "0000000100"}, env, ACCOUNTS_PEER);
    ASSERT_EQ(put.reply(), "000");
  }
  std::vector<std::unique_ptr<mp::Peer>> programs;
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(std::make_unique<mp::Peer>(
        std::vector<std::string>{"run", dir, std::to_string(1000 + i)}, env,
        PG_RESTART_PEER));
    ASSERT_EQ(programs.back()->reply(), "ready");
  }
  for (auto& p : programs) p->send("go");

  // Each mark closes the stretch of one restart: a program's failed calls
  // in it, and what they were.
  std::vector<std::vector<int>> failed(kPrograms);
  std::vector<std::string> told;  // every failure and wrong answer
  size_t wrong = 0;
  auto mark = [&]() {
    for (int i = 0; i < kPrograms; ++i) {
      programs[i]->send("mark");
      std::string line;
      while (programs[i]->next_line(&line, 120000)) {
        if (line.rfind("mark ", 0) == 0) {
          failed[i].push_back(std::atoi(line.c_str() + 5));
          break;
        }
        if (line.rfind("wrong", 0) == 0) ++wrong;
        told.push_back(std::to_string(i) + ": " + line);
      }
    }
  };
  const int64_t t0 = mp::now_ms();
  for (int r = 0; r < restarts; ++r) {
    pause_ms(1000);  // work under way
    const bool immediate = r % 2 == 1;
    ASSERT_TRUE(server.stop(immediate)) << "restart " << r;
    ASSERT_TRUE(server.restart()) << "restart " << r;
    pause_ms(1000);  // every program back at work
    mark();
  }
  pause_ms(1000);
  mark();  // a stretch without a restart: no failure at all
  std::multiset<std::string> numbers;
  for (auto& p : programs) {
    p->send("stop");
    std::string line;
    bool in_numbers = false;
    while (p->next_line(&line, 120000) && line != "end") {
      if (line == "numbers") {
        in_numbers = true;
      } else if (in_numbers) {
        numbers.insert(line);
      } else {
        if (line.rfind("wrong", 0) == 0) ++wrong;
        told.push_back(line);
      }
    }
  }
  const std::set<std::string> distinct(numbers.begin(), numbers.end());
  std::printf(
      "%d restarts in %lld ms, %d programs: %zu numbers, %zu twice, %zu "
      "failed calls or wrong answers told\n",
      restarts, static_cast<long long>(mp::now_ms() - t0), kPrograms,
      numbers.size(), numbers.size() - distinct.size(), told.size());
  for (const std::string& t : told) std::printf("  %s\n", t.c_str());
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(numbers.size(), distinct.size());
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_EQ(failed[i].size(), static_cast<size_t>(restarts + 1));
    for (int r = 0; r < restarts; ++r)
      EXPECT_LE(failed[i][r], 1) << "program " << i << ", restart " << r;
    EXPECT_EQ(failed[i][restarts], 0) << "program " << i;
  }
  // Every program took numbers after the last restart.
  EXPECT_GT(numbers.size(), static_cast<size_t>(kPrograms * restarts));
}

}  // namespace
}  // namespace kalvoio::pgtest
