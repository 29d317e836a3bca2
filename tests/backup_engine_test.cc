// The engine's backup and restore seen from inside one process: what an
// open of a file meets while a consistent backup holds the directory, and
// a record-sequential file in use stopping a restore. The opens here are
// this process's own; the engine's sharing locks belong to each open, so
// they meet the backup's holds as another program's opens would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "engine/file.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kalvoio::engine;

using kalvoio::test_support::slurp;
using kalvoio::test_support::spit;

FileDef sequential(const std::string& path) {
  FileDef d;
  d.organisation = Organisation::kRecordSequential;
  d.record_length = 16;
  d.lock_mode = LockMode::kNone;
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

FileDef indexed(const std::string& path) {
  FileDef d;
  d.organisation = Organisation::kIndexed;
  d.record_length = 16;
  d.key_count = 1;
  d.keys[0] = {0, 8, false};
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

class BackupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kalvoio-bke-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(data());
    setenv("KALVOIO_SYNC", "off", 1);
    reload_settings_for_tests();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string data() const { return root_ + "/data"; }
  std::string dest() const { return root_ + "/dest"; }
  std::string root_;
};

// While a consistent backup holds a record-sequential file (from before
// the snapshots until that file is copied), an output open of it waits for
// the hold within the lock wait, and an input open goes ahead; once it is
// copied, output opens go ahead again, while the backup is still copying
// the indexed files. Here the backup cannot go on while its own process
// waits, so each such wait runs out: 9/065, after the whole lock wait.
TEST_F(BackupEngineTest, ConsistentBackupHoldsOutputOpensUntilTheFileIsCopied) {
  setenv("KALVOIO_LOCK_WAIT_MS", "100", 1);
  reload_settings_for_tests();
  const std::string s1 = data() + "/S1.DAT", s2 = data() + "/S2.DAT";
  spit(s1, std::string(32, '1'));
  spit(s2, std::string(48, '2'));
  const std::string a = data() + "/A.DAT";
  {
    File f;
    ASSERT_EQ(f.open(indexed(a), OpenMode::kOutput), kOk);
    for (int i = 0; i < 100; ++i) {
      char rec[17];
      std::snprintf(rec, sizeof rec, "%08d%8s", i, "");
      ASSERT_EQ(f.write(rec), kOk);
    }
  }

  struct Seen {
    std::string s1, s2;
    std::map<std::string, std::vector<Status>> output, input;
    int64_t shortest_refusal_ms = 1 << 30;
  } seen;
  seen.s1 = s1;
  seen.s2 = s2;
  // At the start of each file's copy: try both files for output and input.
  auto probe = [](void* ctx, const char* name, uint64_t, uint64_t) {
    auto* s = static_cast<Seen*>(ctx);
    if (s->output.count(name)) return;
    for (const std::string* p : {&s->s1, &s->s2}) {
      File out, in;
      auto t0 = std::chrono::steady_clock::now();
      s->output[name].push_back(out.open(sequential(*p), OpenMode::kOutput));
      if (!out.is_open())
        s->shortest_refusal_ms = std::min<int64_t>(
            s->shortest_refusal_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count());
      if (out.is_open()) {
        out.write(std::string(16, 'x').c_str());
        out.close();  // replaced: the backup has its copy already
      }
      s->input[name].push_back(in.open(sequential(*p), OpenMode::kInput));
    }
  };
  BackupOptions o;
  o.consistent = true;
  o.sequential = {{"S1.DAT", 16}, {"S2.DAT", 16}};
  o.progress.report = probe;
  o.progress.ctx = &seen;
  BackupResult r;
  ASSERT_TRUE(backup_directory(data(), dest(), o, &r)) << r.error;

  // S1 first: both still held. S2 next: S1 copied (and let go), S2 held.
  // A.DAT: both let go.
  EXPECT_EQ(seen.output["S1.DAT"],
            (std::vector<Status>{kFileShared, kFileShared}));
  EXPECT_EQ(seen.output["S2.DAT"], (std::vector<Status>{kOk, kFileShared}));
  EXPECT_EQ(seen.output["A.DAT"], (std::vector<Status>{kOk, kOk}));
  EXPECT_GE(seen.shortest_refusal_ms, 90);  // the wait, to its clock's step
  for (auto& [name, statuses] : seen.input)
    EXPECT_EQ(statuses, (std::vector<Status>{kOk, kOk})) << name;
  // The copies are the files as they were when the backup began.
  EXPECT_EQ(slurp(dest() + "/S1.DAT"), std::string(32, '1'));
  EXPECT_EQ(slurp(dest() + "/S2.DAT"), std::string(48, '2'));
  EXPECT_EQ(slurp(s1), std::string(16, 'x'));
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].records, 100u);
  unsetenv("KALVOIO_LOCK_WAIT_MS");
  reload_settings_for_tests();
}

// An output open under way when a consistent backup begins is let finish:
// with a lock wait set, a backup that cannot wait that long fails and
// changes nothing.
TEST_F(BackupEngineTest, ConsistentBackupWaitsForAnOutputOpenUnderWay) {
  const std::string s1 = data() + "/S1.DAT";
  spit(s1, std::string(16, '1'));
  File out;
  ASSERT_EQ(out.open(sequential(s1), OpenMode::kOutput), kOk);
  setenv("KALVOIO_LOCK_WAIT_MS", "200", 1);
  reload_settings_for_tests();
  BackupOptions o;
  o.consistent = true;
  o.sequential = {{"S1.DAT", 16}};
  BackupResult r;
  EXPECT_FALSE(backup_directory(data(), dest(), o, &r));
  EXPECT_NE(r.error.find("S1.DAT"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dest() + "/S1.DAT"));
  // Without --consistent the copy is the file as it stands.
  o.consistent = false;
  EXPECT_TRUE(backup_directory(data(), dest(), o, &r)) << r.error;
  EXPECT_EQ(slurp(dest() + "/S1.DAT"), std::string(16, '1'));
  out.close();
  unsetenv("KALVOIO_LOCK_WAIT_MS");
  reload_settings_for_tests();
}

// A record-sequential file open anywhere stops a restore, and nothing of
// the directory changes.
TEST_F(BackupEngineTest, RestoreRefusesWhileARecordSequentialFileIsOpen) {
  const std::string s1 = data() + "/S1.DAT", s2 = data() + "/S2.DAT";
  spit(s1, std::string(16, 'a'));
  spit(s2, std::string(16, 'b'));
  BackupOptions o;
  o.sequential = {{"S1.DAT", 16}, {"S2.DAT", 16}};
  BackupResult b;
  ASSERT_TRUE(backup_directory(data(), dest(), o, &b)) << b.error;
  spit(s1, std::string(32, 'A'));
  spit(s2, std::string(32, 'B'));
  RestoreResult r;
  {
    File in;
    ASSERT_EQ(in.open(sequential(s2), OpenMode::kInput), kOk);
    EXPECT_FALSE(restore_directory(dest(), data(), o.sequential, {}, &r));
    ASSERT_EQ(r.in_use.size(), 1u);
    EXPECT_EQ(r.in_use[0].rfind("S2.DAT is open", 0), 0u) << r.in_use[0];
    EXPECT_EQ(slurp(s1), std::string(32, 'A'));
    EXPECT_EQ(slurp(s2), std::string(32, 'B'));
  }
  EXPECT_TRUE(restore_directory(dest(), data(), o.sequential, {}, &r))
      << r.error;
  EXPECT_EQ(slurp(s1), std::string(16, 'a'));
  EXPECT_EQ(slurp(s2), std::string(16, 'b'));
}

}  // namespace
