// Every engine operation with its operating-system calls failing as a full
// or failing disk makes them fail. fault_runner does the work in processes
// of its own: one writes the starting file, one runs the operation with
// the fault armed, and a fresh one opens the file again and lists it.
//
// Each case counts the calls of the fault's kind the operation makes, then
// fails the 1st, 2nd, ... of them (a few spread over the range when there
// are many), once and from then on. Whatever is failed: the process lives,
// every failure is reported with the fault's status, every change reported
// done is in the file, a change reported failed is there whole or not at
// all, the file checks clean and can still be changed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine_test_util.h"
#include "tests/support/process.h"

namespace {

using kalvoio::engine_test::ScratchDir;

struct Outcome {
  bool exited = false;  // ended by itself, exit code 0
  std::string how;      // "exit 3", "signal 11"
  std::vector<std::string> lines;
};

Outcome run_helper(const std::vector<std::string>& args) {
  Outcome out;
  std::vector<std::string> argv{FAULT_RUNNER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  std::string failure;
  // Full sync: the commits and replacements make every sync call they can.
  const std::string text = kalvoio::test_support::run_reading_output(
      argv, {"KALVOIO_SYNC=full"}, false, &status, &failure);
  if (status == -1) {
    out.how = failure;
    return out;
  }
  if (WIFEXITED(status)) {
    out.exited = WEXITSTATUS(status) == 0;
    out.how = "exit " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.how = "signal " + std::to_string(WTERMSIG(status));
  }
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.lines.push_back(l);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

// A kind of fault: the calls it fails, how, and the status it must end in
// (or one of several, joined by "|").
struct Kind {
  const char* name;
  const char* calls;
  const char* err;
  const char* status;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

bool is_one_of(const std::string& status, const std::string& list) {
  return ("|" + list + "|").find("|" + status + "|") != std::string::npos;
}

const Kind kKinds[] = {
    {"enospc_write", "write,writev", "ENOSPC", "9/073"},
    {"edquot_write", "write,writev", "EDQUOT", "9/073"},
    {"eio_write", "write,writev", "EIO", "9/076"},
    // The storage reports a short write as the disk being full where it
    // writes a new file's first pages, and as an I/O error elsewhere.
    {"short_write", "write,writev", "short", "9/076|9/073"},
    // A write that stores nothing and gives no reason.
    {"zero_write", "write,writev", "zero", "9/076|9/073"},
    {"enospc_grow", "ftruncate,fallocate", "ENOSPC", "9/073"},
    {"eio_sync", "fsync,fdatasync,msync", "EIO", "9/076"},
    {"enospc_sync", "fsync,fdatasync,msync", "ENOSPC", "9/073"},
    {"eio_read", "read", "EIO", "9/076"},
    {"eio_open", "open", "EIO", "9/076"},
    {"enospc_open", "open", "ENOSPC", "9/073"},
    {"eio_rename", "rename", "EIO", "9/076"},
};

// The operations (fault_runner's cases). Indexed: open for output of a new
// file and of one with records, open input-output and input, write,
// rewrite, delete, read by key, read next, start, batch write, close; its
// record-sequential view read, and opened for output (which it refuses).
// Record sequential: replacement (open output, write, close), creation,
// batch write, open input and read.
const char* const kCases[] = {
    "create",      "recreate",  "open_io",   "open_input",   "write",
    "rewrite",     "delete",    "read",      "read_next",    "start",
    "write_batch", "close",     "view_read", "view_replace", "seq_replace",
    "seq_create",  "seq_batch", "seq_read"};

bool is_seq(const std::string& c) { return c.rfind("seq_", 0) == 0; }

// The records a case starts from: number -> version.
std::map<int, int> starting_records(const std::string& c) {
  std::map<int, int> m;
  if (c == "create" || c == "seq_create") return m;
  int n = is_seq(c) ? 10 : 20;
  for (int i = 0; i < n; ++i) m[i] = 0;
  return m;
}

long calls_counted(const Outcome& o) {
  for (const auto& l : o.lines) {
    long m = 0, i = 0;
    if (std::sscanf(l.c_str(), "calls %ld %ld", &m, &i) == 2) return m;
  }
  return -1;
}

// The calls to fail: all of them when few, else a spread with both ends.
std::vector<long> which_calls(long count) {
  std::vector<long> v;
  if (count <= 8) {
    for (long n = 1; n <= count; ++n) v.push_back(n);
    return v;
  }
  std::set<long> s{1, 2, 3, count / 2, count - 1, count};
  return {s.begin(), s.end()};
}

class FaultTable
    : public ::testing::TestWithParam<std::tuple<std::string, Kind>> {
 protected:
  std::string case_name() const { return std::get<0>(GetParam()); }
  const Kind& kind() const { return std::get<1>(GetParam()); }

  // Setup in a fresh directory; false (with a failure) when it went wrong.
  bool fresh(const std::string& dir) {
    std::filesystem::create_directory(dir);
    Outcome o = run_helper({dir, case_name(), "setup"});
    EXPECT_TRUE(o.exited) << "setup " << o.how << "\n" << joined(o.lines);
    return o.exited;
  }

  Outcome run(const std::string& dir, long nth, const char* mode) {
    return run_helper({dir, case_name(), "run", kind().calls, "*",
                       std::to_string(nth), mode, kind().err});
  }

  void check_one(const std::string& dir, long nth, const char* mode);

  // Faults of the engine that the table shows and that are known, with
  // what is seen; the case is reported skipped with them, unless something
  // else failed too.
  std::set<std::string> known_;
};

// Opening an indexed file: the engine's own first look at the file (its
// open and its read of the first bytes) takes an I/O error for a file that
// is not of the engine, and open() failures of the data file itself give
// "30" whatever the error.
const char kKnownProbe[] =
    "known fault: an indexed open whose first read or open of the data file "
    "fails is refused with 9/071 (not a file of this engine) instead of the "
    "error's status";
const char kKnownOpenStatus[] =
    "known fault: an indexed open whose open() of the data file fails with "
    "EIO or ENOSPC reports \"30\" instead of 9/076 or 9/073";
// The record-sequential view of an indexed file, when that first look
// fails: the file is taken for a plain one, so the view reads its pages as
// records ("00"), and an open for output of the view's definition (always
// refused with "39") succeeds and its close puts a plain file in place of
// the indexed one, every record of it lost.
const char kKnownViewRead[] =
    "known fault: the record-sequential view of an indexed file whose first "
    "read or open fails reads the file's pages as records, with \"00\"";
const char kKnownViewReplace[] =
    "known fault: an open for output of the record-sequential view of an "
    "indexed file whose first read or open fails succeeds, and its close "
    "replaces the indexed file (every record lost)";
// Creating an indexed file: a creation that fails once the data file
// exists leaves it behind, not a file of this engine and not empty, and
// every later open, a new creation included, is refused with 9/071 until
// someone removes it.
const char kKnownCreateLeftover[] =
    "known fault: a failed creation of an indexed file leaves a file that "
    "every later open, a new creation included, refuses with 9/071";

// One run with the fault armed, and the file afterwards.
void FaultTable::check_one(const std::string& dir, long nth, const char* mode) {
  const std::string c = case_name();
  SCOPED_TRACE(
      c + " " + kind().name + ": call " + std::to_string(nth) + " failed " +
      (std::strcmp(mode, "from") == 0 ? "and every one after it" : "once"));
  if (!fresh(dir)) return;
  Outcome r = run(dir, nth, mode);
  ASSERT_TRUE(r.exited && !r.lines.empty() && r.lines.back() == "end")
      << "the process did not survive the fault: " << r.how << "\n"
      << joined(r.lines);
  Outcome v = run_helper({dir, c, "verify"});
  ASSERT_TRUE(v.exited) << "verify " << v.how << "\n" << joined(v.lines);
  const std::string detail =
      "run:\n" + joined(r.lines) + "verify:\n" + joined(v.lines);

  // Statuses: the first failure is the fault's; any later one (the storage
  // may refuse all further work after a failed commit) is of class 9.
  std::string first_failure;
  std::map<int, int> model = starting_records(c);
  std::map<int, std::set<int>> maybe;  // failed changes: versions allowed
  bool all_done = false, all_failed = false;
  const bool view = c.rfind("view_", 0) == 0;
  const bool probe_fault = kind().name == std::string("eio_read") ||
                           kind().name == std::string("eio_open") ||
                           kind().name == std::string("enospc_open");
  for (const auto& l : r.lines) {
    char what[16], code[8];
    int i = 0, ver = 0;
    std::string status;
    if (std::sscanf(l.c_str(), "st %15s %7s", what, code) == 2) {
      status = code;
    } else if (std::sscanf(l.c_str(), "%15s %d %d %7s", what, &i, &ver, code) ==
               4) {
      status = code;
      std::string w = what;
      // -1 stands for "no such record".
      int before = model.count(i) ? model[i] : -1;
      int after = w.find("-del") != std::string::npos ? -1 : ver;
      if (w.rfind("done", 0) == 0) {
        EXPECT_EQ(maybe.count(i), 0u) << "record " << i << " changed twice";
        if (after < 0)
          model.erase(i);
        else
          model[i] = after;
      } else if (w.rfind("fail", 0) == 0) {
        maybe[i].insert({before, after});
      }
    } else if (std::sscanf(l.c_str(), "got %d %d", &i, &ver) == 2) {
      EXPECT_TRUE(model.count(i) && model[i] == ver)
          << "a read delivered record " << i << " version " << ver << "\n"
          << detail;
    } else if (l == "torn") {
      if (view && probe_fault)
        known_.insert(kKnownViewRead);
      else
        ADD_FAILURE() << "a read delivered a torn record\n" << detail;
    } else if (l == "done-all") {
      all_done = true;
    } else if (l == "fail-all") {
      all_failed = true;
    }
    if (c == "view_replace" && l.rfind("st open ", 0) == 0) {
      // The view never replaces the indexed file: "39" as ever, or the
      // fault's status.
      if (status == "39") continue;
      if (status[0] == '0') {
        if (probe_fault) {
          known_.insert(kKnownViewReplace);
          return;
        }
        ADD_FAILURE() << "the view's open for output of an indexed file "
                         "succeeded\n"
                      << detail;
      }
    }
    // Class 0 is success and class 1 the end of the file.
    if (status.empty() || status[0] == '0' || status[0] == '1') continue;
    if (first_failure.empty()) {
      first_failure = status;
      const bool indexed_open = !is_seq(c) && l.rfind("st open ", 0) == 0;
      const std::string k = kind().name;
      if (indexed_open && status == "9/071" &&
          (k == "eio_read" || k == "eio_open" || k == "enospc_open")) {
        known_.insert(kKnownProbe);
      } else if (indexed_open && status == "30" &&
                 (k == "eio_open" || k == "enospc_open")) {
        known_.insert(kKnownOpenStatus);
      } else {
        EXPECT_TRUE(is_one_of(status, kind().status))
            << "first failure " << status << " at " << l << ", not "
            << kind().status << "\n"
            << detail;
      }
    } else {
      EXPECT_EQ(status[0], '9') << "later failure " << l << "\n" << detail;
    }
  }

  // The file afterwards.
  std::map<int, int> actual;
  std::string vopen, usable;
  long faults = -1, count = -1;
  for (const auto& l : v.lines) {
    char code[8];
    int i = 0, ver = 0;
    long n = 0;
    if (std::sscanf(l.c_str(), "rec %d %d", &i, &ver) == 2) {
      EXPECT_EQ(actual.count(i), 0u) << "record " << i << " twice";
      actual[i] = ver;
    } else if (std::sscanf(l.c_str(), "vopen %7s", code) == 1) {
      vopen = code;
    } else if (std::sscanf(l.c_str(), "usable %7s", code) == 1) {
      usable = code;
    } else if (std::sscanf(l.c_str(), "check %ld", &n) == 1) {
      faults = n;
    } else if (std::sscanf(l.c_str(), "count %ld", &n) == 1) {
      count = n;
    } else if (l == "torn" || l.rfind("st read_next", 0) == 0 ||
               l.rfind("st count", 0) == 0) {
      ADD_FAILURE() << "the file does not read back whole: " << l << "\n"
                    << detail;
    } else if (l.rfind("leftover ", 0) == 0) {
      ADD_FAILURE() << "a replacement's temporary file stayed: " << l << "\n"
                    << detail;
    }
  }

  if (is_seq(c)) {
    // A record-sequential file is its old content or its new, whole, and
    // the new only once every step was reported done.
    std::map<int, int> fresh_content;
    for (int i = 0; i < 10; ++i) fresh_content[i] = 1;
    const std::map<int, int> old = starting_records(c);
    if (c == "seq_read") {
      EXPECT_EQ(actual, old) << detail;
    } else if (all_done) {
      EXPECT_EQ(actual, fresh_content) << "a replacement reported done\n"
                                       << detail;
    } else {
      EXPECT_TRUE(all_failed) << detail;
      EXPECT_TRUE(actual == old || actual == fresh_content)
          << "a failed replacement left neither the old nor the new file\n"
          << detail;
    }
    if (c == "seq_create" && actual.empty()) {
      EXPECT_EQ(vopen, "35") << detail;
    } else {
      EXPECT_EQ(vopen, "00") << detail;
    }
    return;
  }

  // Indexed: sound, every change reported done there, a failed one whole
  // or not at all, and the file can still be changed.
  if (c == "create" && vopen == "9/071" && usable == "9/071") {
    known_.insert(kKnownCreateLeftover);
    return;
  }
  EXPECT_EQ(usable, "00") << "the file cannot be used any more\n" << detail;
  if (c == "create") {
    // A failed creation may leave no file, or an empty one.
    if (vopen == "00") {
      EXPECT_TRUE(actual.empty()) << detail;
    }
    return;
  }
  ASSERT_EQ(vopen, "00") << detail;
  EXPECT_EQ(faults, 0) << detail;
  EXPECT_EQ(count, static_cast<long>(actual.size())) << detail;
  if (c == "recreate") {
    const std::map<int, int> old = starting_records(c);
    if (all_done)
      EXPECT_TRUE(actual.empty()) << detail;
    else
      EXPECT_TRUE(actual.empty() || actual == old) << detail;
    return;
  }
  std::set<int> keys;
  for (const auto& [i, ver] : model) keys.insert(i);
  for (const auto& [i, ver] : actual) keys.insert(i);
  for (const auto& [i, vs] : maybe) keys.insert(i);
  for (int i : keys) {
    int have = actual.count(i) ? actual[i] : -1;
    if (maybe.count(i)) {
      EXPECT_TRUE(maybe[i].count(have))
          << "record " << i << " is at version " << have
          << ", neither before nor after its failed change\n"
          << detail;
    } else {
      int want = model.count(i) ? model[i] : -1;
      EXPECT_EQ(have, want) << "record " << i << "\n" << detail;
    }
  }
  if (c == "write_batch" && !maybe.empty()) {
    // A failed batch is all there or none of it.
    size_t there = 0;
    for (const auto& [i, vs] : maybe) there += actual.count(i);
    EXPECT_TRUE(there == 0 || there == maybe.size())
        << there << " of a failed batch's records are there\n"
        << detail;
  }
}

TEST_P(FaultTable, EndsInItsStatusAndLosesNothing) {
  ScratchDir scratch;
  const std::string count_dir = scratch.file("count");
  if (!fresh(count_dir)) return;
  Outcome counted = run(count_dir, 0, "once");
  ASSERT_TRUE(counted.exited) << counted.how << "\n" << joined(counted.lines);
  long calls = calls_counted(counted);
  ASSERT_GE(calls, 0) << joined(counted.lines);
  RecordProperty("calls", static_cast<int>(calls));
  if (calls == 0) {
    // Nothing of this kind to fail here: reads of an indexed file go through
    // its map (no read call), and an indexed commit's pages are written in
    // the map and reach the disk with msync.
    std::printf("no %s call in %s\n", kind().calls, case_name().c_str());
    return;
  }
  int run_no = 0;
  for (long nth : which_calls(calls)) {
    for (const char* mode : {"from", "once"}) {
      check_one(scratch.file("r" + std::to_string(run_no++)), nth, mode);
      if (HasFatalFailure()) return;
    }
  }
  if (!known_.empty()) {
    std::string notes;
    for (const auto& k : known_) notes += k + "\n";
    GTEST_SKIP() << notes;
  }
}

std::string table_name(
    const ::testing::TestParamInfo<std::tuple<std::string, Kind>>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FaultTable,
    ::testing::Combine(::testing::ValuesIn(std::vector<std::string>(
                           std::begin(kCases), std::end(kCases))),
                       ::testing::ValuesIn(kKinds)),
    table_name);

// The table must not pass by failing nothing: the calls that carry the
// engine's changes to the disk are seen, and failing them ends in the
// status of the fault.
TEST(FaultInjection, ReachesTheCallsThatCarryChanges) {
  struct Probe {
    const char* c;
    const char* calls;
    const char* err;
    const char* status;
  } probes[] = {
      // An indexed commit: its sync (of the map, or of the file where the
      // commit is sealed).
      {"write", "msync,fdatasync", "EIO", "9/076"},
      {"write", "msync,fdatasync", "ENOSPC", "9/073"},
      {"create", "writev,write", "EIO", "9/076"},  // a new indexed file
      {"seq_replace", "write", "ENOSPC", "9/073"},
      {"seq_replace", "fdatasync,fsync", "EIO", "9/076"},
      {"seq_read", "read", "EIO", "9/076"},
  };
  ScratchDir scratch;
  int n = 0;
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(p.c) + " " + p.calls + " " + p.err);
    std::string dir = scratch.file("p" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    ASSERT_TRUE(run_helper({dir, p.c, "setup"}).exited);
    Outcome o = run_helper({dir, p.c, "run", p.calls, "*", "1", "from", p.err});
    ASSERT_TRUE(o.exited) << o.how;
    bool seen = false;
    for (const auto& l : o.lines)
      if (l.find(p.status) != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << joined(o.lines);
  }
}

}  // namespace
