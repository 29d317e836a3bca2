// A practice on two servers that take over from each other: eight programs
// write claims and take numbers while the primary dies (its pg_autoctl and
// its postmaster killed with SIGKILL, as when the machine stops), the
// monitor promotes the secondary, and the programs go on against it
// through the same two-host URI. Nothing that a program was told was done
// may be missing afterwards, and no number may have been handed out twice.
// The old primary then rejoins as the secondary.
#include "tests/pg_ha.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine_mp_harness.h"

namespace {

using kalvoio::mp::Peer;
using kalvoio::testing::HaPair;

constexpr char kDir[] = "/ha/practice/";
constexpr int kPrograms = 8;
// How long a program may go without a call that works, from its first
// 9/079 on (it ends with "G" past it): the bound of the takeover.
constexpr int kLimitSeconds = 60;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one program printed, as it is read.
struct Log {
  std::vector<std::string> lines;
  int writes = 0;          // W lines
  int64_t back_after = 0;  // the first B at or after the kill
  int count(char c) const {
    int n = 0;
    for (const auto& l : lines) n += !l.empty() && l[0] == c;
    return n;
  }
};

// Reads what the programs print for `ms`, or until `enough` holds.
template <class Enough>
void pump(std::vector<std::unique_ptr<Peer>>& peers, std::vector<Log>& logs,
          int64_t kill_ms, int ms, Enough enough) {
  int64_t until = kalvoio::mp::now_ms() + ms;
  while (kalvoio::mp::now_ms() < until && !enough()) {
    bool any = false;
    for (size_t i = 0; i < peers.size(); ++i) {
      std::string line;
      while (peers[i]->next_line(&line, 0)) {
        any = true;
        logs[i].lines.push_back(line);
        if (line.rfind("W ", 0) == 0) ++logs[i].writes;
        if (line.rfind("B ", 0) == 0 && kill_ms && !logs[i].back_after) {
          int64_t t = std::stoll(line.substr(2));
          if (t >= kill_ms) logs[i].back_after = t;
        }
      }
    }
    if (!any) usleep(20000);
  }
}

std::vector<std::string> run_to_end(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    const std::string& exe,
                                    const std::string& input, int* status) {
  Peer p(args, env, exe);
  if (!input.empty()) p.send(input.substr(0, input.size() - 1));
  p.close_input();
  std::vector<std::string> out;
  std::string line;
  int64_t until = kalvoio::mp::now_ms() + 300000;
  while (kalvoio::mp::now_ms() < until && p.next_line(&line, 1000))
    out.push_back(line);
  *status = p.wait_exit();
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(PgTakeover, ProgramsGoOnWhenThePrimaryDies) {
  std::string why = HaPair::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  HaPair pair;
  ASSERT_TRUE(pair.start(&why)) << why;
  const std::string storage = "KALVOIO_STORAGE=" + pair.uri();

  int status = -1;
  auto out =
      run_to_end({"init", kDir}, {storage}, HA_PROGRAM_PATH, "", &status);
  ASSERT_EQ(joined(out), "ok\n");

  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Log> logs(kPrograms);
  for (int i = 0; i < kPrograms; ++i) {
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"run", kDir, std::to_string(i + 1),
                                 std::to_string(kLimitSeconds)},
        std::vector<std::string>{storage}, HA_PROGRAM_PATH));
  }
  for (auto& p : peers) ASSERT_EQ(p->reply(), "ready");
  for (auto& p : peers) p->send("go");

  // Some work on the first primary, then it dies.
  auto all_wrote = [&](int n) {
    return [&logs, n] {
      for (const auto& l : logs)
        if (l.writes < n) return false;
      return true;
    };
  };
  pump(peers, logs, 0, 120000, all_wrote(20));
  for (const auto& l : logs) ASSERT_GE(l.writes, 20) << joined(l.lines);
  // The primary waits for its secondary at every commit.
  std::string sync;
  ASSERT_TRUE(pair.psql(1,
                        "SELECT current_setting('synchronous_standby_names') "
                        "<> '', current_setting('synchronous_commit');",
                        "postgres", &sync));
  ASSERT_EQ(sync, "t|on\n");
  std::vector<int> before(kPrograms);
  for (int i = 0; i < kPrograms; ++i) before[i] = logs[i].writes;
  const int64_t kill_ms = wall_ms();
  ASSERT_GT(pair.kill_node(1), 0);

  // Every program works again, and does some more work on the new primary.
  auto all_back = [&] {
    for (int i = 0; i < kPrograms; ++i)
      if (!logs[i].back_after || logs[i].writes < before[i] + 20) return false;
    return true;
  };
  pump(peers, logs, kill_ms, (kLimitSeconds + 60) * 1000, all_back);
  for (auto& p : peers) p->close_input();
  for (int i = 0; i < kPrograms; ++i) {
    std::string line;
    while (peers[i]->next_line(&line, 30000)) logs[i].lines.push_back(line);
    EXPECT_EQ(peers[i]->wait_exit(), 0) << "program " << i + 1 << "\n"
                                        << joined(logs[i].lines);
  }

  // What the programs were told.
  std::set<std::string> done;
  std::map<std::string, int> numbers;
  int unknown = 0, found = 0, lost_numbers = 0;
  int64_t first_back = 0, last_back = 0;
  for (int i = 0; i < kPrograms; ++i) {
    const Log& l = logs[i];
    EXPECT_EQ(l.count('E'), 0) << joined(l.lines);
    EXPECT_EQ(l.count('G'), 0) << joined(l.lines);
    EXPECT_GT(l.back_after, 0) << "program " << i + 1 << " never worked "
                               << "again:\n"
                               << joined(l.lines);
    for (const auto& line : l.lines) {
      if (line.rfind("W ", 0) == 0 || line.rfind("P ", 0) == 0)
        done.insert(line.substr(2));
      if (line.rfind("N ", 0) == 0) ++numbers[line.substr(2)];
    }
    unknown += l.count('U');
    found += l.count('P');
    lost_numbers += l.count('X');
    if (l.back_after) {
      if (!first_back || l.back_after < first_back) first_back = l.back_after;
      if (l.back_after > last_back) last_back = l.back_after;
    }
  }
  for (const auto& [n, times] : numbers)
    EXPECT_EQ(times, 1) << "number " << n << " handed out " << times
                        << " times";
  std::printf(
      "takeover: first call that worked %.1f s after the kill, the last "
      "program's %.1f s; %zu claims written; %d writes not known at first "
      "(%d of them found written when read again); %zu numbers handed out, "
      "%d not known\n",
      (first_back - kill_ms) / 1000.0, (last_back - kill_ms) / 1000.0,
      done.size(), unknown, found, numbers.size(), lost_numbers);
  ASSERT_TRUE(pair.wait_for(2, 60, true)) << pair.show_state();

  // Every claim a program was told was written is on the new primary.
  std::string keys;
  for (const auto& k : done) keys += k + "\n";
  const std::string on_new = "KALVOIO_STORAGE=" + pair.uri(2);
  out = run_to_end({"check", kDir}, {on_new}, HA_PROGRAM_PATH, keys, &status);
  EXPECT_EQ(joined(out), "checked " + std::to_string(done.size()) + "\n");
  out = run_to_end({"verify", "/ha/practice"}, {on_new}, KALVOIO_TOOL, "",
                   &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << joined(out);
  EXPECT_NE(joined(out).find("/ha/practice: sound"), std::string::npos)
      << joined(out);

  // The old primary comes back as the secondary and catches up.
  ASSERT_TRUE(pair.run_node(1, &why)) << why;
  ASSERT_TRUE(pair.wait_for(2, 120)) << pair.show_state();
  std::string recovery;
  ASSERT_TRUE(
      pair.psql(1, "SELECT pg_is_in_recovery();", "postgres", &recovery));
  EXPECT_EQ(recovery, "t\n");
  auto claims_on = [&](int node) {
    std::string n;
    pair.psql(node,
              "SELECT (xpath('/row/c/text()', query_to_xml('SELECT count(*) "
              "AS c FROM kalvoio.f' || number, false, true, '')))[1]::text "
              "FROM kalvoio.catalog WHERE path = '/ha/practice/CLAIM.DAT';",
              "kalvoio", &n);
    return n;
  };
  std::string on_primary = claims_on(2), on_secondary;
  for (int i = 0; i < 150 && (on_secondary = claims_on(1)) != on_primary; ++i)
    usleep(200000);
  EXPECT_EQ(on_secondary, on_primary);
  EXPECT_GE(std::atol(on_primary.c_str()), static_cast<long>(done.size()));
}

}  // namespace
