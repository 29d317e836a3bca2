// Replacements of a record-sequential file that do not come to an end: the
// writers run in helper processes (engine_peer), which write a new file
// beside the old one and wait for the next command, as a long output does
// between its records; there they are killed, or keep writing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/engine_mp_harness.h"

namespace kalvoio::mp {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string seq_records(std::initializer_list<std::string> texts) {
  std::string all;
  for (std::string t : texts) {
    t.resize(kSeqRecLen, ' ');
    all += t;
  }
  return all;
}

void plant(const std::string& path) { std::ofstream(path) << "planted"; }

// Replaces the file with one record, through a helper.
void replace_with(const std::string& path, const std::string& text) {
  Peer w;
  ASSERT_EQ(w.cmd("sopen 0 " + path + " O manual"), "00");
  ASSERT_EQ(w.cmd("swrite 0 " + text), "00");
  ASSERT_EQ(w.cmd("close 0"), "00");
}

TEST(Replacement, NextOneRemovesWhatKilledWritersLeft) {
  Scratch dir;
  const std::string path = dir.file("CUSTOMER.DAT");
  replace_with(path, "OLD");
  // Each writer is killed while it writes; the open of the next one, which
  // holds the file alone, removes what the one before left.
  std::string left;
  for (int k = 0; k < 3; ++k) {
    Peer w;
    ASSERT_EQ(w.cmd("sopen 0 " + path + " O manual"), "00");
    if (!left.empty()) {
      EXPECT_FALSE(exists(left)) << left << " stayed";
    }
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(w.cmd("swrite 0 HALF" + std::to_string(i)), "00");
    left = path + ".new-" + w.cmd("pid");
    ASSERT_TRUE(exists(left)) << left;
    w.kill9();
  }
  EXPECT_TRUE(exists(left)) << left;
  EXPECT_EQ(bytes_of(path), seq_records({"OLD"}));
  // A name of a living process that no writer holds (process numbers are
  // used again) goes too; names that are not of this file's replacements
  // stay.
  const std::string unheld = path + ".new-" + std::to_string(getpid());
  plant(unheld);
  // A fresh name of the same form (made when something had the plain one).
  plant(path + ".new-55-0123abcd");
  const std::vector<std::string> others = {
      "CUSTOMER.DAT.new-", "CUSTOMER.DAT.new-12x", "CUSTOMER.DAT.new-7.keep",
      "OTHER.DAT.new-123", "CUSTOMER.DAT.new-8-0123abc"};
  for (const auto& o : others) plant(dir.file(o));
  // A link under such a name is not a writer's: it stays, unfollowed.
  ASSERT_EQ(
      ::symlink(dir.file("elsewhere").c_str(), (path + ".new-77").c_str()), 0);

  replace_with(path, "NEW");
  EXPECT_EQ(bytes_of(path), seq_records({"NEW"}));
  std::vector<std::string> want = {"CUSTOMER.DAT", "CUSTOMER.DAT-lock",
                                   "CUSTOMER.DAT.new-77"};
  want.insert(want.end(), others.begin(), others.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.dir()), want);
}

TEST(Replacement, ALiveWritersNewFileIsNeverRemoved) {
  Scratch dir;
  const std::string path = dir.file("CUSTOMER.DAT");
  replace_with(path, "OLD");
  Peer a;
  ASSERT_EQ(a.cmd("sopen 0 " + path + " O manual"), "00");
  ASSERT_EQ(a.cmd("swrite 0 A1"), "00");
  const std::string temp = path + ".new-" + a.cmd("pid");
  ASSERT_TRUE(exists(temp));
  // The companion goes while A writes (a clean-up script): a second
  // writer is no longer kept out by it, and its replacement meets A's new
  // file, which A still holds.
  ASSERT_EQ(::unlink((path + "-lock").c_str()), 0);
  Peer b;
  const std::string b_open = b.cmd("sopen 0 " + path + " O manual");
  EXPECT_TRUE(b_open == "00" || b_open[0] == '9') << b_open;
  EXPECT_TRUE(exists(temp)) << "a living writer's new file was removed";
  EXPECT_EQ(a.cmd("swrite 0 A2"), "00");
  EXPECT_EQ(a.cmd("close 0"), "00");
  EXPECT_EQ(bytes_of(path), seq_records({"A1", "A2"}));
  if (b_open == "00") {
    EXPECT_EQ(b.cmd("swrite 0 B1"), "00");
    EXPECT_EQ(b.cmd("close 0"), "00");
    EXPECT_EQ(bytes_of(path), seq_records({"B1"}));
  }
  for (const auto& e : entries(dir.dir()))
    EXPECT_EQ(e.find(".new-"), std::string::npos) << e;
}

}  // namespace
}  // namespace kalvoio::mp
