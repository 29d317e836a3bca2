// Files made under names that can be foreseen (the new file of a
// record-sequential replacement, of an unload, of a rebuild; a backup's
// work directory; a restore's new files; a copy's new files) are never
// made through anything planted under those names. Each operation runs in
// a helper (tool_planter) that first plants a link to a file outside, a
// pipe or a directory under every name the operation would make from its
// process number, then becomes the operation itself. The operation must
// succeed under fresh names, write nothing outside, leave the planted
// things as they were and never turn a data file into a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;

using kalvoio::test_support::slurp;
using kalvoio::test_support::spit;

struct Outcome {
  int exit = -1;  // -1: killed, or did not end within the limit
  std::string err;
};

// Runs `args`, standard output and error to files of `dir`, for at most
// two minutes (an open that waits on a planted pipe would never end).
Outcome run(const std::vector<std::string>& args, const std::string& dir) {
  kalvoio::test_support::RunOutput got =
      kalvoio::test_support::run_to_files(args, {}, dir, -1, 2 * 60 * 1000);
  Outcome r;
  if (!got.failure.empty()) {
    ADD_FAILURE() << "posix_spawn " << args[0];
    return r;
  }
  if (got.over_limit)
    ADD_FAILURE() << args[args.size() > 4 ? 4 : 0] << " did not end";
  r.exit = got.exit;
  r.err = got.err;
  return r;
}

struct Operation {
  const char* name;
  // The names it makes from its process number ({D} the data directory,
  // {B} a backup directory, {E} an empty directory).
  std::vector<std::string> names;
  std::vector<std::string> command;  // of kalvoio
  // Files that must be plain files afterwards, and their lengths.
  std::vector<std::pair<std::string, uintmax_t>> made;
};

const std::string kCustomer(1120, 'A');

const Operation kOperations[] = {
    {"replacement of a record-sequential file",
     {"{D}/CUSTOMER.DAT.new-%PID%"},
     {"call", "CUSTIO", "40", "--dir", "{D}", "--record", "NEWRECORD"},
     {{"{D}/CUSTOMER.DAT", 1120}}},
    {"unload",
     {"{D}/OUT.new-%PID%"},
     {"unload", "{D}/F.DAT", "{D}/OUT"},
     {{"{D}/OUT", 20}}},
    {"rebuild", {"{D}/F.DAT.rebuild-%PID%"}, {"rebuild", "{D}/F.DAT"}, {}},
    {"backup",
     {"{B}/.kalvoio-backup-%PID%"},
     {"backup", "{D}", "{B}"},
     {{"{B}/CUSTOMER.DAT", 1120}}},
    {"restore",
     {"{D}/.F.DAT.restore-%PID%", "{D}/.CUSTOMER.DAT.restore-%PID%"},
     {"restore", "{B}", "{D}"},
     {{"{D}/CUSTOMER.DAT", 1120}}},
    {"copy",
     {"{E}/CUSTOMER.DAT.new-%PID%"},
     {"copy", "{D}", "{E}"},
     {{"{E}/CUSTOMER.DAT", 1120}}},
};

class PlantedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a data directory of a call has at most 36 characters.
    std::string tmpl = "/tmp/kvnm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string expand(std::string s) const {
    for (const char* k : {"{D}", "{B}", "{E}"}) {
      std::string to = root_ + "/" + std::string(1, k[1]);
      for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, 3, to);
    }
    return s;
  }
  Outcome kalvoio(std::vector<std::string> args) {
    for (std::string& a : args) a = expand(a);
    args.insert(args.begin(), KALVOIO_TOOL);
    return run(args, root_);
  }

  std::string root_;
};

TEST_F(PlantedNamesTest, NothingPlantedUnderAForeseenNameIsFollowedOrUsed) {
  for (const Operation& op : kOperations) {
    for (const char* kind : {"link", "fifo", "dir"}) {
      SCOPED_TRACE(std::string(op.name) + ", " + kind + " planted");
      fs::remove_all(root_);
      for (const char* d : {"", "/D", "/B", "/E", "/outside"})
        ASSERT_TRUE(fs::create_directory(root_ + d));
      const std::string victim = root_ + "/outside/victim";
      spit(victim, "VICTIM");
      Outcome r = kalvoio(
          {"create", "{D}/F.DAT", "--record-length", "10", "--key", "0:4"});
      ASSERT_EQ(r.exit, 0) << r.err;
      spit(expand("{D}/in"), "AAAA111111BBBB222222");
      r = kalvoio({"load", "{D}/F.DAT", "{D}/in"});
      ASSERT_EQ(r.exit, 0) << r.err;
      fs::remove(expand("{D}/in"));
      spit(expand("{D}/CUSTOMER.DAT"), kCustomer);
      if (std::string(op.command[0]) == "restore") {
        r = kalvoio({"backup", "{D}", "{B}"});
        ASSERT_EQ(r.exit, 0) << r.err;
      }

      std::vector<std::string> args = {TOOL_PLANTER, kind, victim};
      for (const std::string& n : op.names) args.push_back(expand(n));
      args.push_back("--");
      args.push_back(KALVOIO_TOOL);
      for (const std::string& a : op.command) args.push_back(expand(a));
      r = run(args, root_);
      EXPECT_EQ(r.exit, 0) << r.err;

      // Nothing outside written, nothing planted changed or used.
      EXPECT_EQ(slurp(victim), "VICTIM");
      for (const fs::directory_entry& e :
           fs::recursive_directory_iterator(root_ + "/outside"))
        EXPECT_EQ(e.path(), victim) << "made outside";
      for (const std::string& n : op.names) {
        std::string planted = expand(n);
        // The process number was the helper's, which became the tool.
        std::string pattern = planted.substr(0, planted.find("%PID%"));
        int found = 0;
        for (const fs::directory_entry& e :
             fs::directory_iterator(fs::path(planted).parent_path())) {
          std::string p = e.path().string();
          if (p.rfind(pattern, 0) != 0) continue;
          ++found;
          fs::file_status st = fs::symlink_status(e.path());
          if (std::string(kind) == "link") {
            EXPECT_TRUE(fs::is_symlink(st)) << p;
            EXPECT_EQ(fs::read_symlink(e.path()), victim) << p;
          } else if (std::string(kind) == "fifo") {
            EXPECT_EQ(st.type(), fs::file_type::fifo) << p;
          } else {
            EXPECT_TRUE(fs::is_directory(st)) << p;
            EXPECT_TRUE(fs::is_empty(e.path())) << p;
          }
        }
        // Only the planted name: the fresh one made in its place is gone
        // (put in place, or removed with the work directory).
        EXPECT_EQ(found, 1) << pattern;
      }
      // The data files are files, not links.
      for (const char* f : {"{D}/F.DAT", "{D}/CUSTOMER.DAT"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(expand(f)))) << f;
      for (const auto& [f, size] : op.made) {
        fs::file_status st = fs::symlink_status(expand(f));
        EXPECT_TRUE(fs::is_regular_file(st)) << f;
        if (fs::is_regular_file(st)) {
          EXPECT_EQ(fs::file_size(expand(f)), size) << f;
        }
      }
      if (std::string(op.command[0]) == "call") {
        EXPECT_EQ(slurp(expand("{D}/CUSTOMER.DAT")).substr(0, 9), "NEWRECORD");
      }
      r = kalvoio({"check", "{D}/F.DAT"});
      EXPECT_EQ(r.exit, 0) << r.err;
    }
  }
}

// A data file that is a link is used as the link says; but a new one is
// never made through a link that leads nowhere yet (a file would appear
// wherever it points).
TEST_F(PlantedNamesTest, NoNewFileIsMadeThroughALinkToNothing) {
  for (const char* d : {"/D", "/E", "/outside"})
    ASSERT_TRUE(fs::create_directory(root_ + d));
  Outcome r =
      kalvoio({"create", "{D}/F.DAT", "--record-length", "10", "--key", "0:4"});
  ASSERT_EQ(r.exit, 0) << r.err;
  spit(expand("{D}/CUSTOMER.DAT"), kCustomer);
  const std::string absent = root_ + "/outside/new";
  struct {
    const char* link;
    std::vector<std::string> command;
  } const cases[] = {
      {"{D}/G.DAT",
       {"create", "{D}/G.DAT", "--record-length", "10", "--key", "0:4"}},
      {"{E}/F.DAT", {"copy", "{D}", "{E}"}},
      {"{E}/CUSTOMER.DAT-lock", {"copy", "{D}", "{E}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(::symlink(absent.c_str(), expand(c.link).c_str()), 0);
    r = kalvoio(c.command);
    EXPECT_NE(r.exit, 0);
    EXPECT_FALSE(fs::exists(absent)) << "made through " << c.link;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(expand(c.link))));
    fs::remove_all(root_ + "/E");
    fs::create_directory(root_ + "/E");
    fs::remove(expand(c.link));
  }
}

}  // namespace
