// Record-sequential files: the plain file (write, read, end, statuses, the
// atomic replace of an open for output) and the record-sequential view of
// an indexed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/engine_test_util.h"

namespace kalvoio::engine_test {
namespace {

constexpr uint32_t kLen = 16;

std::string records(std::initializer_list<const char*> texts) {
  std::string all;
  for (const char* t : texts) {
    std::string r(kLen, ' ');
    std::memcpy(r.data(), t, std::min<size_t>(kLen, std::strlen(t)));
    all += r;
  }
  return all;
}

class PlainFile : public ::testing::Test {
 protected:
  PlainFile()
      : path_(dir_.file("CUSTOMER.DAT")),
        area_(path_),
        def_(sequential_def(area_, kLen)) {}

  // Writes the records of `bytes` through one open for output.
  void replace_with(const std::string& bytes) {
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
    for (size_t at = 0; at < bytes.size(); at += kLen)
      ASSERT_EQ(f.write(bytes.data() + at), kOk);
    ASSERT_EQ(f.close(), kOk);
  }

  // Everything an open for input reads, and the status that ended it.
  std::string read_all(Status* end = nullptr) {
    File f;
    std::string all;
    Status s = f.open(def_, OpenMode::kInput);
    EXPECT_EQ(s, kOk);
    char buf[kLen];
    uint32_t n = 0;
    while (s.ok()) {
      s = f.read_next(buf, &n);
      if (s.ok()) all.append(buf, n);
    }
    if (end) *end = s;
    return all;
  }

  std::vector<std::string> dir_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir_;
  std::string path_;
  PathArea area_;
  FileDef def_;
};

TEST_F(PlainFile, WritesAndReadsFixedRecordsInFileOrderOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  std::string want = records({"CUSTOMER ONE", "COUNTER 000042", "LAST"});
  replace_with(want);
  // A plain file of fixed-length records, readable by any tool.
  EXPECT_EQ(read_bytes(path_), want);
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  char buf[kLen];
  for (size_t i = 0; i < 3; ++i) {
    uint32_t n = 0;
    ASSERT_EQ(f.read_next(buf, &n), kOk);
    EXPECT_EQ(n, kLen);
    EXPECT_EQ(std::string(buf, kLen), want.substr(i * kLen, kLen));
  }
  EXPECT_EQ(f.read_next(buf), st("10"));
  EXPECT_EQ(f.close(), kOk);
}

TEST_F(PlainFile, ShortLastRecordIsReportedWithItsLengthOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  write_bytes(path_, records({"WHOLE"}) + "HALF");
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  char buf[kLen];
  uint32_t n = 0;
  ASSERT_EQ(f.read_next(buf, &n), kOk);
  EXPECT_EQ(n, kLen);
  EXPECT_EQ(f.read_next(buf, &n), st("04"));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "HALF");
  EXPECT_EQ(f.read_next(buf, &n), st("10"));
}

TEST_F(PlainFile, OutputOfAnEmptyFileThenInputIsAtEndOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  replace_with("");
  EXPECT_TRUE(std::filesystem::exists(path_));
  Status end = kOk;
  EXPECT_EQ(read_all(&end), "");
  EXPECT_EQ(end, st("10"));
}

// The end is reported once; a read after it finds no next record ("46"),
// in an empty file too. Every storage.
TEST_F(PlainFile, AReadAfterTheEndFindsNoNextRecord) {
  for (const std::string& content : {records({"ONE", "TWO"}), std::string()}) {
    replace_with(content);
    File f;
    ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
    char buf[kLen];
    for (size_t at = 0; at < content.size(); at += kLen)
      ASSERT_EQ(f.read_next(buf), kOk);
    EXPECT_EQ(f.read_next(buf), st("10"));
    EXPECT_EQ(f.read_next(buf), st("46"));
    EXPECT_EQ(f.read_next(buf), st("46"));
    ASSERT_EQ(f.close(), kOk);
    // A new open reads from the first record again.
    ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
    EXPECT_EQ(f.read_next(buf), content.empty() ? st("10") : kOk);
    ASSERT_EQ(f.close(), kOk);
  }
}

enum class SeqOp { kOpen, kRead, kReadPrev, kStart, kWrite, kRewrite, kDelete };

struct SeqCase {
  const char* name;
  bool exists;
  OpenMode mode;  // the open before the operation (kOpen: the open itself)
  SeqOp op;
  const char* want;
};

void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.name; }

const SeqCase kSeqCases[] = {
    {"MissingInput", false, OpenMode::kInput, SeqOp::kOpen, "35"},
    {"InputOutput", true, OpenMode::kInputOutput, SeqOp::kOpen, "37"},
    {"ClosedRead", true, OpenMode::kClosed, SeqOp::kRead, "47"},
    {"ClosedWrite", true, OpenMode::kClosed, SeqOp::kWrite, "48"},
    {"InputWrite", true, OpenMode::kInput, SeqOp::kWrite, "48"},
    {"InputRewrite", true, OpenMode::kInput, SeqOp::kRewrite, "49"},
    {"InputDelete", true, OpenMode::kInput, SeqOp::kDelete, "49"},
    {"InputReadPrevious", true, OpenMode::kInput, SeqOp::kReadPrev, "47"},
    {"InputStart", true, OpenMode::kInput, SeqOp::kStart, "47"},
    {"OutputRead", true, OpenMode::kOutput, SeqOp::kRead, "47"},
    {"OutputRewrite", true, OpenMode::kOutput, SeqOp::kRewrite, "49"},
};

class PlainTable : public PlainFile,
                   public ::testing::WithParamInterface<SeqCase> {};

TEST_P(PlainTable, GivesStatusAndLeavesTheFileAloneOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const SeqCase& c = GetParam();
  const std::string old = records({"OLD ONE", "OLD TWO"});
  if (c.exists) replace_with(old);
  File f;
  Status s = kOk;
  if (c.op == SeqOp::kOpen) {
    s = f.open(def_, c.mode);
  } else {
    if (c.mode != OpenMode::kClosed) {
      ASSERT_EQ(f.open(def_, c.mode), kOk);
    }
    char buf[kLen];
    std::memcpy(buf, records({"NEW"}).data(), kLen);
    switch (c.op) {
      case SeqOp::kRead:
        s = f.read_next(buf);
        break;
      case SeqOp::kReadPrev:
        s = f.read_previous(buf);
        break;
      case SeqOp::kStart:
        s = f.start(0, buf);
        break;
      case SeqOp::kWrite:
        s = f.write(buf);
        break;
      case SeqOp::kRewrite:
        s = f.rewrite(buf);
        break;
      case SeqOp::kDelete:
        s = f.erase(buf);
        break;
      case SeqOp::kOpen:
        break;
    }
  }
  EXPECT_EQ(s, st(c.want));
  f.close();
  if (c.exists) {
    // An open for output that wrote nothing leaves an empty file.
    EXPECT_EQ(read_bytes(path_), c.mode == OpenMode::kOutput ? "" : old);
  } else {
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, PlainTable, ::testing::ValuesIn(kSeqCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(PlainFile, OpenOutputReplacesTheFileOnlyAtCloseOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const std::string old = records({"OLD ONE", "OLD TWO", "OLD THREE"});
  const std::string fresh = records({"NEW ONE"});
  replace_with(old);
  File f;
  ASSERT_EQ(f.open(def_, OpenMode::kOutput), kOk);
  EXPECT_EQ(read_bytes(path_), old) << "the open emptied the old file";
  ASSERT_EQ(f.write(fresh.data()), kOk);
  EXPECT_EQ(read_bytes(path_), old) << "a write reached the old file";
  ASSERT_EQ(f.close(), kOk);
  EXPECT_EQ(read_bytes(path_), fresh);
  // Nothing is left beside the file but its companion lock file.
  EXPECT_EQ(dir_entries(),
            (std::vector<std::string>{"CUSTOMER.DAT", "CUSTOMER.DAT-lock"}));
}

TEST_F(PlainFile, LeftoversOfAKilledWriterDoNotReachTheFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const std::string old = records({"OLD ONE", "OLD TWO"});
  replace_with(old);
  // What writers killed before their close left behind: this process's
  // own temporary name (a reused process id) with more bytes than the
  // next replacement writes, and another process's.
  const std::string junk(5 * kLen + 3, '#');
  write_bytes(path_ + ".new-" + std::to_string(getpid()), junk);
  write_bytes(path_ + ".new-1", junk);
  Status end = kOk;
  EXPECT_EQ(read_all(&end), old);
  EXPECT_EQ(end, st("10"));

  const std::string fresh = records({"NEW ONE"});
  replace_with(fresh);
  EXPECT_EQ(read_bytes(path_), fresh);
  EXPECT_EQ(read_all(), fresh);
}

// Symbolic links as POSIX systems have them (on Windows a replacement
// moves the new file over the name, link or not).
#ifndef _WIN32
TEST_F(PlainFile, ACompanionThatIsALinkIsNeverFollowedOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  const std::string old = records({"OLD ONE"});
  replace_with(old);
  // The companion replaced by a link to a file elsewhere (and, second
  // time round, to where nothing is yet).
  ScratchDir elsewhere;
  const std::string target = elsewhere.file("precious");
  write_bytes(target, "precious");
  for (const std::string& to : {target, elsewhere.file("missing")}) {
    SCOPED_TRACE(to);
    std::filesystem::remove(path_ + "-lock");
    std::filesystem::create_symlink(to, path_ + "-lock");
    for (OpenMode m : {OpenMode::kOutput, OpenMode::kInput}) {
      File f;
      EXPECT_EQ(f.open(def_, m), st("37"));
    }
    RequestLock lock;
    EXPECT_EQ(lock.acquire(area_.data(), area_.size()), st("37"));
    EXPECT_EQ(read_bytes(target), "precious");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("missing")));
    EXPECT_EQ(read_bytes(path_), old);
    EXPECT_EQ(dir_entries(),
              (std::vector<std::string>{"CUSTOMER.DAT", "CUSTOMER.DAT-lock"}));
  }
}

TEST_F(PlainFile, ADataFileThatIsALinkIsUsedAsTheLinkSaysOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  ScratchDir elsewhere;
  const std::string real = elsewhere.file("REAL.DAT");
  const std::string old = records({"OLD ONE", "OLD TWO"});
  write_bytes(real, old);
  std::filesystem::create_symlink(real, path_);
  EXPECT_EQ(read_all(), old);
  // A replacement replaces the file the link leads to; the link stays.
  const std::string fresh = records({"NEW ONE"});
  replace_with(fresh);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(read_bytes(real), fresh);
  EXPECT_EQ(read_all(), fresh);
  EXPECT_EQ(dir_entries(),
            (std::vector<std::string>{"CUSTOMER.DAT", "CUSTOMER.DAT-lock"}));
  std::vector<std::string> there;
  for (const auto& e : std::filesystem::directory_iterator(elsewhere.path()))
    there.push_back(e.path().filename().string());
  EXPECT_EQ(there, (std::vector<std::string>{"REAL.DAT"}));
}
#endif

// ---------------------------------------------- view of an indexed file

class IndexedView : public ::testing::Test {
 protected:
  IndexedView() : area_(dir_.file("ACCT.DAT")), def_(indexed_def(area_)) {
    File f;
    EXPECT_EQ(f.open(def_, OpenMode::kOutput), kOk);
    for (const char* k : {"K3", "K1", "K5", "K2", "K4"}) {
      Rec r(k, "SAME", k, (std::string("text of ") + k).c_str());
      EXPECT_TRUE(f.write(r.b).ok());
    }
    EXPECT_EQ(f.close(), kOk);
    bytes_ = read_bytes(dir_.file("ACCT.DAT"));
  }

  // The records as the view of `length` reads them, each as the length it
  // reported; `end` receives the status that ended the reading.
  std::vector<std::string> view(uint32_t length, Status* end) {
    FileDef v = sequential_def(area_, length);
    File f;
    std::vector<std::string> got;
    Status s = f.open(v, OpenMode::kInput);
    EXPECT_EQ(s, kOk);
    while (s.ok()) {
      std::vector<char> buf(length + 8, '@');
      uint32_t n = 0;
      s = f.read_next(buf.data(), &n);
      if (!s.ok()) break;
      EXPECT_EQ(s, kOk);
      got.emplace_back(buf.data(), n);
      // Nothing beyond the view's record length is written.
      for (size_t i = length; i < buf.size(); ++i) EXPECT_EQ(buf[i], '@');
    }
    *end = s;
    return got;
  }

  ScratchDir dir_;
  PathArea area_;
  FileDef def_;
  std::string bytes_;
};

TEST_F(IndexedView, ReadsEveryRecordCutToTheViewLength) {
  Status end = kOk;
  std::vector<std::string> got = view(10, &end);
  EXPECT_EQ(end, st("10"));
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    std::string k = "K" + std::to_string(i + 1);
    EXPECT_EQ(got[i], std::string(Rec(k.c_str(), "SAME").b, 10));
  }
  // The same order every time.
  EXPECT_EQ(view(10, &end), got);
  EXPECT_EQ(read_bytes(dir_.file("ACCT.DAT")), bytes_);
}

TEST_F(IndexedView, LongerViewReportsTheStoredLength) {
  Status end = kOk;
  std::vector<std::string> got = view(kRecLen + 20, &end);
  EXPECT_EQ(end, st("10"));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].size(), kRecLen);
  EXPECT_EQ(got[2],
            std::string(Rec("K3", "SAME", "K3", "text of K3").b, kRecLen));
}

TEST_F(IndexedView, OnlyReadsAndNeverReplacesTheIndexedFile) {
  FileDef v = sequential_def(area_, 10);
  for (OpenMode m : {OpenMode::kOutput, OpenMode::kInputOutput}) {
    File f;
    EXPECT_EQ(f.open(v, m), st("39"));
  }
  File f;
  ASSERT_EQ(f.open(v, OpenMode::kInput), kOk);
  char buf[kRecLen];
  EXPECT_EQ(f.write(buf), st("48"));
  EXPECT_EQ(f.rewrite(buf), st("49"));
  EXPECT_EQ(f.read_previous(buf), st("47"));
  EXPECT_EQ(f.start(0, buf), st("47"));
  EXPECT_EQ(f.close(), kOk);
  EXPECT_EQ(read_bytes(dir_.file("ACCT.DAT")), bytes_);
  // The indexed file still opens with its own definition.
  ASSERT_EQ(f.open(def_, OpenMode::kInput), kOk);
  EXPECT_EQ(f.check(), 0u);
}

}  // namespace
}  // namespace kalvoio::engine_test
