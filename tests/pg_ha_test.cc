// A practice on two servers that take over from each other: eight programs
// write claims and take numbers while the primary dies (its pg_autoctl and
// its postmaster killed with SIGKILL, as when the machine stops), the
// monitor promotes the secondary, and the programs go on against it
// through the same two-host URI. Nothing that a program was told was done
// may be missing afterwards, and no number may have been handed out twice.
// The old primary then rejoins as the secondary; when it dies again, the
// primary goes on alone.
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

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// What one program printed, as it is read.
struct Log {
  std::vector<std::string> lines;
  int writes = 0;          // W lines
  int64_t back_after = 0;  // working again after the kill (take())
  int count(char c) const {
    int n = 0;
    for (const auto& l : lines) n += !l.empty() && l[0] == c;
    return n;
  }
};

// Programs (pg_ha_program run) and what they print.
struct Programs {
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Log> logs;
  int64_t kill_ms = 0;

  // `n` programs numbered from `first`, started together: the odd ones
  // take a number from the first counter ("85") after every claim, the
  // even ones one from the second ("86") after every hundredth, so that
  // their call in flight is often a write (a number request waits for
  // every other program's, a write and its read take a millisecond).
  void start(int n, int first, const std::string& storage) {
    for (int i = 0; i < n; ++i) {
      int id = first + i;
      peers.push_back(std::make_unique<Peer>(
          std::vector<std::string>{"run", kDir, std::to_string(id),
                                   std::to_string(kLimitSeconds),
                                   id % 2 ? "85" : "86", id % 2 ? "1" : "100"},
          std::vector<std::string>{storage}, HA_PROGRAM_PATH));
    }
    logs.resize(peers.size());
    for (auto& p : peers) EXPECT_EQ(p->reply(), "ready");
    for (auto& p : peers) p->send("go");
  }
  void take(size_t i, const std::string& line) {
    logs[i].lines.push_back(line);
    if (line.rfind("W ", 0) == 0) ++logs[i].writes;
    // Back: the first call that worked after one that lost the server
    // (B), or, for a program whose calls waited for the new primary
    // instead of failing (the storage connects again by itself), its
    // first write answered after the kill (W KEY MS).
    const bool b = line.rfind("B ", 0) == 0, w = line.rfind("W ", 0) == 0;
    if ((b || w) && kill_ms && !logs[i].back_after) {
      int64_t t = std::stoll(line.substr(line.rfind(' ') + 1));
      if (t >= kill_ms) logs[i].back_after = t;
    }
  }
  // Reads what they print for `ms` at most, until `enough` holds.
  template <class Enough>
  void pump(int ms, Enough enough) {
    int64_t until = kalvoio::mp::now_ms() + ms;
    while (kalvoio::mp::now_ms() < until && !enough()) {
      bool any = false;
      for (size_t i = 0; i < peers.size(); ++i) {
        std::string line;
        while (peers[i]->next_line(&line, 0)) {
          any = true;
          take(i, line);
        }
      }
      if (!any) usleep(20000);
    }
  }
  // Until every program has written `n` more claims (at most `ms`).
  void pump_writes(int n, int ms, bool back_too = false) {
    std::vector<int> goal;
    for (const auto& l : logs) goal.push_back(l.writes + n);
    pump(ms, [&] {
      for (size_t i = 0; i < logs.size(); ++i)
        if (logs[i].writes < goal[i] || (back_too && !logs[i].back_after))
          return false;
      return true;
    });
    for (size_t i = 0; i < logs.size(); ++i)
      EXPECT_GE(logs[i].writes, goal[i]) << joined(logs[i].lines);
  }
  // Stops them (their input closes); each must end well.
  void finish() {
    for (auto& p : peers) p->close_input();
    for (size_t i = 0; i < peers.size(); ++i) {
      std::string line;
      while (peers[i]->next_line(&line, 30000)) take(i, line);
      EXPECT_EQ(peers[i]->wait_exit(), 0) << "program " << i << "\n"
                                          << joined(logs[i].lines);
      EXPECT_EQ(logs[i].count('E'), 0) << joined(logs[i].lines);
      EXPECT_EQ(logs[i].count('G'), 0) << joined(logs[i].lines);
    }
  }
  // The claims they were told were written.
  std::set<std::string> written() const {
    std::set<std::string> keys;
    for (const auto& l : logs)
      for (const auto& line : l.lines)
        if (line.rfind("W ", 0) == 0 || line.rfind("P ", 0) == 0)
          keys.insert(line.substr(2, 14));
    return keys;
  }
  // The longest time between two writes of one program, in ms.
  int64_t longest_pause() const {
    int64_t longest = 0;
    for (const auto& l : logs) {
      int64_t last = 0;
      for (const auto& line : l.lines) {
        if (line.rfind("W ", 0) != 0) continue;
        int64_t t = std::stoll(line.substr(17));
        if (last && t - last > longest) longest = t - last;
        last = t;
      }
    }
    return longest;
  }
};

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

TEST(PgTakeover, ProgramsGoOnWhenThePrimaryDies) {
  std::string why = HaPair::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  HaPair pair;
  ASSERT_TRUE(pair.start(&why)) << why;
  const std::string storage = "KALVOIO_STORAGE=" + pair.uri();

  int status = -1;
  auto out = run_to_end({"mkdir", kDir}, {storage}, KALVOIO_TOOL, "", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << joined(out);
  out = run_to_end({"init", kDir}, {storage}, HA_PROGRAM_PATH, "", &status);
  ASSERT_EQ(joined(out), "ok\n");

  Programs first;
  first.start(kPrograms, 1, storage);

  // Some work on the first primary, which waits for its secondary at every
  // commit; then it dies.
  first.pump_writes(20, 120000);
  std::string sync;
  ASSERT_TRUE(pair.psql(1,
                        "SELECT current_setting('synchronous_standby_names') "
                        "<> '', current_setting('synchronous_commit');",
                        "postgres", &sync));
  ASSERT_EQ(sync, "t|on\n");
  first.kill_ms = wall_ms();
  ASSERT_GT(pair.kill_node(1), 0);

  // Every program works again, and does some more work on the new primary.
  first.pump_writes(20, (kLimitSeconds + 60) * 1000, true);
  first.finish();

  // What the programs were told.
  std::set<std::string> done = first.written();
  std::map<std::string, int> numbers;
  int unknown = 0, found = 0, lost_numbers = 0;
  int64_t first_back = 0, last_back = 0;
  for (size_t i = 0; i < first.logs.size(); ++i) {
    const Log& l = first.logs[i];
    EXPECT_GT(l.back_after, 0) << "program " << i << " never worked again:\n"
                               << joined(l.lines);
    for (const auto& line : l.lines)
      if (line.rfind("N ", 0) == 0) ++numbers[line.substr(2)];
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
      (first_back - first.kill_ms) / 1000.0,
      (last_back - first.kill_ms) / 1000.0, done.size(), unknown, found,
      numbers.size(), lost_numbers);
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

  // Now the secondary dies: the primary goes on alone. The writes in
  // flight wait until the monitor has found the secondary gone and turned
  // synchronous replication off. Only a program that was connecting to the
  // secondary as it died may get one 9/079 (libpq tries the next host
  // after a refused connection, not after one the server closed during
  // its start).
  Programs second;
  second.start(4, 11, storage);
  second.pump_writes(20, 120000);
  ASSERT_GT(pair.kill_node(1), 0);
  second.pump_writes(20, (kLimitSeconds + 60) * 1000);
  second.finish();
  int outages = 0;
  for (const auto& l : second.logs) {
    EXPECT_LE(l.count('L'), 1) << joined(l.lines);
    outages += l.count('L');
  }
  ASSERT_TRUE(pair.wait_for(2, 60, true)) << pair.show_state();
  ASSERT_TRUE(pair.psql(2,
                        "SELECT current_setting('synchronous_standby_names') "
                        "= '';",
                        "postgres", &sync));
  EXPECT_EQ(sync, "t\n");
  std::printf(
      "without the secondary: the longest wait between two writes of "
      "a program %.1f s; %d of 4 programs got a 9/079\n",
      second.longest_pause() / 1000.0, outages);
  keys.clear();
  std::set<std::string> alone = second.written();
  for (const auto& k : alone) keys += k + "\n";
  out = run_to_end({"check", kDir}, {on_new}, HA_PROGRAM_PATH, keys, &status);
  EXPECT_EQ(joined(out), "checked " + std::to_string(alone.size()) + "\n");
}

}  // namespace
