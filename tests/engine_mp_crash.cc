// Crash safety: a child runs a known script of writes, rewrites, deletes
// and opens for output on an indexed file with an alternate key that has
// duplicates (or replaces a record-sequential file generation after
// generation), reports every call that returned on a pipe, and is killed
// with SIGKILL at a random instant. Another process then opens the file,
// checks it (0 faults, every alternate key entry agrees with the records)
// and the test finds exactly the state after the reported calls, or after
// the one call that was under way when the child died: nothing reported is
// lost, nothing is torn.
//
// A few hundred cycles normally; many thousand with KALVOIO_LONG=1. Most
// cycles run with KALVOIO_SYNC=off (a killed process loses nothing either
// way), every tenth with full.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

bool long_run() {
  const char* v = std::getenv("KALVOIO_LONG");
  return v && std::string(v) == "1";
}

const char* op_name(CrashOp op) {
  switch (op) {
    case CrashOp::kWrite:
      return "write";
    case CrashOp::kRewrite:
      return "rewrite";
    case CrashOp::kDelete:
      return "delete";
    case CrashOp::kReopenOutput:
      return "open for output";
    case CrashOp::kReopenIO:
      return "reopen";
  }
  return "?";
}

// Reads what a killed child wrote: the index of its last completed call
// (or `none`), and whether it reported a fault of its own.
struct ChildReport {
  bool ready = false;
  bool has_done = false;
  uint64_t last = 0;
  std::string bad;
};

ChildReport drain(Peer& child) {
  ChildReport r;
  std::string line;
  while (child.next_line(&line, Peer::kReplyLimitMs)) {
    if (line == "ready") {
      r.ready = true;
    } else if (line.rfind("done ", 0) == 0) {
      r.has_done = true;
      r.last = std::stoull(line.substr(5));
    } else {
      r.bad = line;
    }
  }
  return r;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = std::random_device{}();
    if (const char* s = std::getenv("KALVOIO_CRASH_SEED"))
      seed_ = std::strtoull(s, nullptr, 10);
    std::cout << "crash seed " << seed_ << " (KALVOIO_CRASH_SEED)\n";
    rng_.seed(seed_);
  }
  int random(int below) {
    return static_cast<int>(rng_() % static_cast<unsigned>(below));
  }
  // Kills `child` at a random instant: mostly while it works, sometimes
  // while it is still starting and opening the file.
  void kill_at_random(Peer& child, int work_ms) {
    if (random(8) == 0) {
      usleep(static_cast<useconds_t>(random(3000)));
    } else {
      std::string line;
      ASSERT_TRUE(child.has_output(Peer::kReplyLimitMs));
      usleep(static_cast<useconds_t>(random(work_ms * 1000)));
    }
    child.kill9();
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  Scratch dir_;
};

TEST_F(Crash, KilledChildLosesNoReportedChangeAndLeavesConsistentFiles) {
  const int cycles = long_run() ? 10000 : 500;
  const std::string path = dir_.file("CRASH.DAT");
  const std::string seq = dir_.file("CRASHSEQ.DAT");
  {
    Peer p;
    ASSERT_EQ(p.cmd("open 0 " + path + " O manual"), "00");
    ASSERT_EQ(p.cmd("close 0"), "00");
  }
  // The first record-sequential child goes on replacing the file after its
  // first generation until it is killed, so the generation the file starts
  // from is the last one it reported, read to the end of its output.
  uint64_t generation = 0;
  {
    Peer p({"crash-seq", seq, "0"});
    ASSERT_TRUE(p.has_output(Peer::kReplyLimitMs));
    p.kill9();
    ChildReport r = drain(p);
    ASSERT_EQ(r.bad, "");
    ASSERT_TRUE(r.has_done);
    generation = r.last;
  }
  CrashModel model;  // the file's content when the next child starts
  uint64_t step = 0;
  int in_flight_done = 0, in_flight_not = 0, before_any = 0;
  // Calls under way when the child died: lost, or taken effect.
  std::map<std::string, int> lost, hit;

  int64_t started = now_ms();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool full = cycle % 10 == 9;
    const std::vector<std::string> env{std::string("KALVOIO_SYNC=") +
                                       (full ? "full" : "off")};
    if (cycle % 5 == 4) {
      // Record-sequential replaces.
      Peer child({"crash-seq", seq, std::to_string(generation + 1)}, env);
      kill_at_random(child, full ? 40 : 15);
      ChildReport r = drain(child);
      ASSERT_EQ(r.bad, "");
      uint64_t reported = r.has_done ? r.last : generation;
      Peer dump({"seqdump", seq});
      std::vector<std::string> recs;
      std::string line;
      while (dump.next_line(&line, Peer::kReplyLimitMs) && line != "end") {
        ASSERT_EQ(line.rfind("rec ", 0), 0u) << line;
        recs.push_back(line.substr(4));
      }
      ASSERT_EQ(line, "end");
      ASSERT_EQ(recs.size(), size_t{kSeqRecordsPerGeneration});
      uint64_t g = std::stoull(recs[0].substr(1, 10));
      ASSERT_TRUE(g == reported || g == reported + 1)
          << "generation " << g << ", reported " << reported;
      for (int j = 0; j < kSeqRecordsPerGeneration; ++j)
        ASSERT_EQ(recs[j], seq_record(g, j));
      generation = g;
      continue;
    }

    Peer child({"crash", path, std::to_string(seed_), std::to_string(step)},
               env);
    kill_at_random(child, full ? 40 : 15);
    ChildReport r = drain(child);
    ASSERT_EQ(r.bad, "");

    // The states the file may be in: after every reported call (a), or
    // after the next one too (b).
    CrashModel a = model;
    uint64_t next = step;
    if (r.has_done) {
      ASSERT_GE(r.last, step);
      for (; next <= r.last; ++next) crash_apply(a, crash_step(seed_, next, a));
    }
    const CrashStep pending = crash_step(seed_, next, a);
    CrashModel b = a;
    crash_apply(b, pending);

    Dump d = dump_file(path);
    ASSERT_TRUE(d.complete) << d.error;
    ASSERT_EQ(d.faults, 0);
    ASSERT_EQ(d.count, static_cast<long>(d.records.size()));
    ASSERT_EQ(d.altcount, static_cast<long>(d.records.size()));
    if (d.records == a.records) {
      model = a;
      step = next;
      if (r.has_done || r.ready) {
        ++in_flight_not;
        ++lost[op_name(pending.op)];
      } else {
        ++before_any;
      }
    } else {
      ASSERT_TRUE(d.records == b.records)
          << "the file holds neither the reported state nor the one after "
             "the call under way (step "
          << next << ", " << op_name(pending.op) << "): " << d.records.size()
          << " records, expected " << a.records.size() << " or "
          << b.records.size();
      model = b;
      step = next + 1;
      ++in_flight_done;
      ++hit[op_name(pending.op)];
    }
    model.output_open = false;  // the next child opens for input-output
  }
  std::cout << cycles << " cycles in " << (now_ms() - started) / 1000.0
            << " s: " << step << " steps, " << generation
            << " record-sequential generations; killed before any call "
            << before_any << ", call under way lost " << in_flight_not
            << ", taken effect " << in_flight_done << "\n  lost:";
  for (const auto& [op, n] : lost) std::cout << " " << op << " " << n;
  std::cout << "\n  taken effect:";
  for (const auto& [op, n] : hit) std::cout << " " << op << " " << n;
  std::cout << "\n";
}

}  // namespace
}  // namespace kalvoio::mp
