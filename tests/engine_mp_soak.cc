// The many-process soak: 8 processes share one indexed file for a while
// (KALVOIO_SOAK_SECONDS, default 75), mixing locked read-increment-rewrite
// cycles on 20 shared records with writes, rewrites and deletes of records
// of their own and reads with and without waiting, on a small initial map
// that has to grow under them. Afterwards the file checks with 0 faults,
// every shared record holds exactly the increments its processes reported
// (a lost update would show) and every process's own records are exactly
// what it reported. A run that did too little to prove anything fails: each
// process must have done a fair amount of work for the time it had, and
// about as many locked increments as its mix of operations gives.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

TEST(Soak, EightProcessesLoseNoReportedChange) {
  int seconds = 75;
  if (const char* s = std::getenv("KALVOIO_SOAK_SECONDS"))
    seconds = std::atoi(s);
  Scratch dir;
  const std::string path = dir.file("SOAK.DAT");
  const std::vector<std::string> env{"KALVOIO_SYNC=off",
                                     "KALVOIO_MAP_SIZE=1048576"};
  {
    Peer p({}, env);
    ASSERT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
    for (int i = 0; i < kSoakShared; ++i)
      ASSERT_EQ(status_of(p.cmd("write 0 " + soak_shared_key(i) + " 0000 " +
                                std::string(6 * kSoakProcesses, '0'))),
                i == 0 ? "00" : "02");
    ASSERT_EQ(p.cmd("close 0"), "00");
  }

  std::vector<std::unique_ptr<Peer>> peers;
  uint64_t base = std::random_device{}();
  std::cout << "soak seed " << base << ", " << seconds << " s\n";
  for (int id = 0; id < kSoakProcesses; ++id)
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"soak", path, std::to_string(id),
                                 std::to_string(seconds),
                                 std::to_string(base + id)},
        env));

  // Expected state, from the reports.
  long incs[kSoakShared][kSoakProcesses] = {};
  std::map<std::string, std::string> own;  // key -> "ALT DATA"
  std::vector<bool> ended(kSoakProcesses, false);
  std::vector<long> ops(kSoakProcesses, 0);
  long total_ops = 0, reports = 0;
  int running = kSoakProcesses;
  const int64_t limit = now_ms() + (seconds + 120) * 1000;
  while (running > 0 && now_ms() < limit) {
    std::vector<pollfd> fds;
    for (auto& p : peers) fds.push_back({p->output_fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), 1000);
    for (int id = 0; id < kSoakProcesses; ++id) {
      if (ended[id] || !(fds[id].revents & (POLLIN | POLLHUP))) continue;
      std::string line;
      while (peers[id]->next_line(&line, 0)) {
        std::vector<std::string> w = words(line);
        ++reports;
        if (w[0] == "inc") {
          ++incs[std::stoi(w[1])][id];
        } else if (w[0] == "w" || w[0] == "r") {
          own[w[1]] = w[2] + " " + w[3];
        } else if (w[0] == "d") {
          own.erase(w[1]);
        } else if (w[0] == "end") {
          ops[id] = std::stol(w[1]);
          total_ops += ops[id];
          ended[id] = true;
          --running;
          break;
        } else {
          ADD_FAILURE() << "process " << id << ": " << line;
          ended[id] = true;
          --running;
          break;
        }
      }
    }
  }
  ASSERT_EQ(running, 0) << "soak processes did not finish";
  for (auto& p : peers) EXPECT_EQ(p->wait_exit(), 0);
  std::cout << total_ops << " operations, " << reports << " reports\n";

  // The work done. A process does some thousands of operations a second
  // (fewer under the sanitizers); 200 a second is far below that and far
  // above a process that stalled or never got going. Four in ten of its
  // operations are locked increments of the shared records: a quarter is
  // a bound that a process of at least 200 operations misses by chance
  // less than once in 10^4 runs.
  const long min_ops = 200L * std::max(seconds, 1);
  for (int p = 0; p < kSoakProcesses; ++p) {
    long p_incs = 0;
    for (int i = 0; i < kSoakShared; ++i) p_incs += incs[i][p];
    EXPECT_GE(ops[p], min_ops) << "process " << p;
    EXPECT_GE(p_incs * 4, ops[p])
        << "process " << p << ": " << p_incs << " increments in " << ops[p];
  }

  Dump d = dump_file(path);
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.faults, 0);
  EXPECT_EQ(d.count, static_cast<long>(d.records.size()));
  EXPECT_EQ(d.altcount, static_cast<long>(d.records.size()));
  for (int i = 0; i < kSoakShared; ++i) {
    auto it = d.records.find(soak_shared_key(i));
    ASSERT_NE(it, d.records.end());
    for (int p = 0; p < kSoakProcesses; ++p)
      EXPECT_EQ(std::stol(it->second.substr(kDataOff + 6 * p, 6)), incs[i][p])
          << "shared record " << i << ", process " << p;
  }
  size_t own_on_file = 0;
  for (const auto& [key, rec] : d.records) {
    if (key[0] != 'P') continue;
    ++own_on_file;
    auto it = own.find(key);
    ASSERT_NE(it, own.end()) << "record never reported: " << key;
    EXPECT_EQ(get_field(rec.data(), kAltOff, kAltLen) + " " +
                  get_field(rec.data(), kDataOff, kDataLen),
              it->second)
        << key;
  }
  EXPECT_EQ(own_on_file, own.size());
}

}  // namespace
}  // namespace kalvoio::mp
