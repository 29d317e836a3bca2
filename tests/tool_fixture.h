// What the tests of the kalvoio command share (tool_*_test.cc, one
// program): the command run as the program it is, with its output kept; a
// helper in the background; the 40-byte records of most tests; a scratch
// directory on the storage under test. The test process itself never
// opens a data file through the engine (a process keeps the storage of a
// file it opened, which a rebuild rightly refuses); it looks at the files
// through the command, and damages them through LMDB.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/storage_under_test.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace kalvoio::tool_test {

namespace fs = std::filesystem;
using test_support::has;
using test_support::lines;
using test_support::slurp;
using test_support::spit;

struct Result {
  int exit = -1;
  std::string out, err;
};

// A process running in the background, its standard input and output on
// pipes (standard error goes to the test's).
class Background {
 public:
  Background(const std::string& exe, std::vector<std::string> args,
             std::vector<std::string> extra_env = {})
      : helper_(exe, args, extra_env) {
    if (helper_.pid() < 0) ADD_FAILURE() << helper_.failure();
  }

  pid_t pid() const { return helper_.pid(); }

  // The next line of its standard output, without the newline; "" after
  // 10 s or at its end.
  std::string line() {
    std::string l;
    return helper_.next_line(&l, 10000) ? l : "";
  }
  void close_stdin() { helper_.close_input(); }
  // Writes `text` to its standard input.
  void say(const std::string& text) { EXPECT_TRUE(helper_.send_text(text)); }
  void signal(int sig) { helper_.signal(sig); }
  // Whether it has ended, without waiting; its exit status (as wait() gives
  // it) then in *exit.
  bool ended(int* exit) {
    if (helper_.pid() <= 0 || !helper_.reap(false)) return false;
    *exit = helper_.exit_code();
    return true;
  }
  // Its exit status (-1 when it did not exit normally).
  int wait() {
    if (helper_.pid() <= 0) return -1;
    helper_.reap(true);
    return helper_.exit_code();
  }

 private:
  test_support::Helper helper_;
};

// The 40-byte records of most tests: prime key (10), an alternate key with
// duplicates (10), an alternate key without (8), text (12).
inline constexpr char kDef[] =
    "--record-length 40 --key 0:10 --key 10:10:dup --key 20:8";
inline constexpr const char* kNames[] = {"SMITH", "JONES", "BROWN", "TAYLOR",
                                         "WILSON"};

inline std::string record(int id, const std::string& name,
                          const std::string& text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "P%09d%-10sN%07d%-12s", id, name.c_str(), id,
                text.c_str());
  return std::string(buf, 40);
}
inline std::string record(int id) {
  return record(id, kNames[id % 5], "rec " + std::to_string(id));
}

// The ids 0..n-1 in a scrambled but fixed order.
inline std::vector<int> scrambled(int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int>((i * 7919L) % n));
  return ids;
}

inline std::string records_of(const std::vector<int>& ids) {
  std::string s;
  for (int id : ids) s += record(id);
  return s;
}

inline std::string as_lines(const std::string& records) {
  std::string s;
  for (size_t i = 0; i < records.size(); i += 40)
    s += records.substr(i, 40) + "\n";
  return s;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp: short enough to be a data directory of the library.
    std::string tmpl = "/tmp/kalvoio-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kalvoio::storage_test::make_directory_on_storage(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs kalvoio with the arguments (split at spaces; "{D}" is the
  // directory), standard input from /dev/null (or `stdin_fd`).
  Result kv(const std::string& command, std::vector<std::string> extra_env = {},
            int stdin_fd = -1) {
    std::vector<std::string> args = {KALVOIO_TOOL};
    std::stringstream ss(command);
    std::string a;
    while (ss >> a) {
      for (size_t p; (p = a.find("{D}")) != std::string::npos;)
        a.replace(p, 3, dir_);
      args.push_back(a);
    }
    return run(args, extra_env, stdin_fd);
  }
  // Runs kalvoio with exactly these arguments; standard input from
  // `stdin_fd` when one is given.
  Result run(std::vector<std::string> args,
             std::vector<std::string> extra_env = {}, int stdin_fd = -1) {
    test_support::RunOutput got =
        test_support::run_to_files(args, extra_env, dir_, stdin_fd);
    if (!got.failure.empty()) ADD_FAILURE() << got.failure;
    Result r;
    r.exit = got.exit;
    r.out = std::move(got.out);
    r.err = std::move(got.err);
    return r;
  }

  // A file of kDef holding the records, loaded in the order given.
  void make_file(const std::string& name, const std::string& records) {
    ASSERT_EQ(kv("create {D}/" + name + " " + kDef).exit, 0);
    spit(path(name + ".in"), records);
    Result r = kv("load {D}/" + name + " {D}/" + name + ".in");
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::remove(path(name + ".in"));
  }

  // The names in the directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_))
      v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string dir_;
};

}  // namespace kalvoio::tool_test
