// What an application that keeps its files open needs of the engine on
// every target, and that a 32-bit Windows process makes hard: every data
// file of the practice open at once, each growing, within the address
// space; a file that the process has closed can be renamed and removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "test_process.h"  // windows.h on Windows

namespace kalvoio::engine {
namespace {

using kalvoio::testing::set_env;
using kalvoio::testing::TempDir;

constexpr uint32_t kRecLen = 40;

struct Area {
  explicit Area(const std::string& path) : bytes(path + std::string(8, ' ')) {}
  std::string bytes;
};

FileDef def_of(const Area& a) {
  FileDef d;
  d.organisation = Organisation::kIndexed;
  d.record_length = kRecLen;
  d.key_count = 2;
  d.keys[0] = {0, 8, false};
  d.keys[1] = {8, 6, true};
  d.path_area = a.bytes.data();
  d.path_area_length = a.bytes.size();
  return d;
}

void make_record(int file, int i, char* r) {
  std::memset(r, ' ', kRecLen);
  char b[kRecLen + 1];
  std::snprintf(b, sizeof b, "%08d%06d%-26.26s", i, i % 97, "payload");
  std::memcpy(r, b, kRecLen);
  r[kRecLen - 1] = static_cast<char>('A' + file % 26);
}

class EngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env("KALVOIO_SYNC", "off");
    reload_settings_for_tests();
  }
  void TearDown() override {
    set_env("KALVOIO_SYNC", nullptr);
    reload_settings_for_tests();
  }
  TempDir dir;
};

std::string status_text(Status s) { return to_string(s); }

// The practice has about thirty data files, all open while its programs
// run. Each file here grows well past the map it started with while all
// the others stay open (a map per file of the old fixed size would have
// filled a 32-bit address space at the 27th file).
TEST_F(EngineFiles, EveryFileOfThePracticeOpenAtOnceAndGrowing) {
  constexpr int kFiles = 32;
  constexpr int kRecords = 12000;  // well past a megabyte of storage each
  std::vector<std::unique_ptr<Area>> areas;
  std::vector<std::unique_ptr<File>> files;
  for (int n = 0; n < kFiles; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.DAT", n);
    areas.push_back(std::make_unique<Area>(dir.file(name)));
    files.push_back(std::make_unique<File>());
    ASSERT_EQ(status_text(files[n]->open(def_of(*areas[n]), OpenMode::kOutput)),
              "00")
        << "file " << n;
  }
  // In batches (one transaction each), so that the test takes its time
  // in the storage's growth and not in commits.
  constexpr int kBatch = 500;
  std::vector<char> batch(kBatch * kRecLen);
  for (int i = 0; i < kRecords; i += kBatch) {
    for (int n = 0; n < kFiles; ++n) {
      for (int j = 0; j < kBatch; ++j)
        make_record(n, i + j, batch.data() + j * kRecLen);
      size_t written = 0;
      Status s = files[n]->write_batch(batch.data(), kBatch, &written);
      ASSERT_EQ(status_text(s), "00") << "file " << n << ", record " << i;
      ASSERT_EQ(written, size_t{kBatch});
    }
  }
  char r[kRecLen];
  for (int n = 0; n < kFiles; ++n) {
    ASSERT_EQ(status_text(files[n]->close()), "00");
    ASSERT_EQ(
        status_text(files[n]->open(def_of(*areas[n]), OpenMode::kInputOutput)),
        "00");
  }
  for (int n = 0; n < kFiles; ++n) {
    uint64_t count = 0;
    ASSERT_EQ(status_text(files[n]->count(&count)), "00");
    EXPECT_EQ(count, uint64_t{kRecords}) << "file " << n;
    make_record(n, kRecords - 1, r);
    char want[kRecLen];
    std::memcpy(want, r, kRecLen);
    std::memset(r + 8, ' ', kRecLen - 8);
    ASSERT_EQ(status_text(files[n]->read(0, r)), "00");
    EXPECT_EQ(std::string(r, kRecLen), std::string(want, kRecLen));
  }
}

// Once its last open is closed, the file is the process's no longer: it
// can be renamed, opened under its new name, and removed with the
// directory it is in (a restore of the data directory, say).
TEST_F(EngineFiles, AClosedFileCanBeRenamedAndRemoved) {
  Area old_area(dir.file("OLD.DAT")), new_area(dir.file("NEW.DAT"));
  char r[kRecLen];
  make_record(0, 7, r);
  {
    File a, b;
    ASSERT_EQ(status_text(a.open(def_of(old_area), OpenMode::kOutput)), "00");
    ASSERT_EQ(status_text(a.write(r)), "00");
    ASSERT_EQ(status_text(a.close()), "00");
    ASSERT_EQ(status_text(a.open(def_of(old_area), OpenMode::kInputOutput)),
              "00");
    ASSERT_EQ(status_text(b.open(def_of(old_area), OpenMode::kInput)), "00");
    ASSERT_EQ(status_text(b.close()), "00");
    ASSERT_EQ(status_text(a.close()), "00");
  }
  std::error_code ec;
  std::filesystem::rename(dir.file("OLD.DAT"), dir.file("NEW.DAT"), ec);
  ASSERT_FALSE(ec) << ec.message();
  File c;
  ASSERT_EQ(status_text(c.open(def_of(new_area), OpenMode::kInput)), "00");
  std::memset(r + 8, ' ', kRecLen - 8);
  ASSERT_EQ(status_text(c.read(0, r)), "00");
  ASSERT_EQ(status_text(c.close()), "00");
  for (const auto& entry : std::filesystem::directory_iterator(dir.str())) {
    std::filesystem::remove(entry.path(), ec);
    EXPECT_FALSE(ec) << entry.path() << ": " << ec.message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.str()));
}

#if defined(_WIN32) && !defined(_WIN64)
// Reserves every range of the address space that is still free, and gives
// back those of at most `hole` bytes (room for the heap, none for a map).
class AddressSpaceFiller {
 public:
  explicit AddressSpaceFiller(size_t hole) {
    for (size_t size = size_t{1} << 30; size >= 65536;) {
      void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
      if (p == nullptr) {
        size /= 2;
        continue;
      }
      if (size <= hole) {
        small_.push_back(p);
      } else {
        large_.push_back(p);
      }
    }
    for (void* p : small_) VirtualFree(p, 0, MEM_RELEASE);
    small_.clear();
  }
  ~AddressSpaceFiller() { release(); }
  void release() {
    for (void* p : large_) VirtualFree(p, 0, MEM_RELEASE);
    large_.clear();
  }
  bool filled() const { return !large_.empty(); }

 private:
  std::vector<void*> small_, large_;
};

// A 32-bit process whose address space runs out: a write whose map cannot
// grow is refused (9/073), the file stays whole and usable, and once there
// is room again the map grows and the writes go on.
TEST_F(EngineFiles, AMapThatFindsNoAddressSpaceRefusesTheWriteAndKeepsTheFile) {
  Area area(dir.file("FULL.DAT"));
  File f;
  ASSERT_EQ(status_text(f.open(def_of(area), OpenMode::kOutput)), "00");
  ASSERT_EQ(status_text(f.close()), "00");
  ASSERT_EQ(status_text(f.open(def_of(area), OpenMode::kInputOutput)), "00");
  constexpr int kBatch = 500;
  std::vector<char> batch(kBatch * kRecLen);
  auto write_batch = [&](int first) {
    for (int j = 0; j < kBatch; ++j)
      make_record(0, first + j, batch.data() + j * kRecLen);
    size_t written = 0;
    return f.write_batch(batch.data(), kBatch, &written);
  };
  char r[kRecLen];
  int stored = 0;
  {
    // Holes of up to 4 MiB stay for the heap and threads' stacks.
    AddressSpaceFiller filler(size_t{4} << 20);
    ASSERT_TRUE(filler.filled());
    Status s = kOk;
    for (; stored < 400 * kBatch; stored += kBatch) {
      s = write_batch(stored);
      if (!s.ok()) break;
    }
    EXPECT_EQ(status_text(s), "9/073") << "after " << stored << " records";
    uint64_t count = 0;
    ASSERT_EQ(status_text(f.count(&count)), "00");
    EXPECT_EQ(count, uint64_t(stored));
    make_record(0, stored - 1, r);
    ASSERT_EQ(status_text(f.read(0, r)), "00");
  }
  for (int n = 0; n < 20; ++n, stored += kBatch)
    ASSERT_EQ(status_text(write_batch(stored)), "00") << "record " << stored;
  EXPECT_EQ(f.check(), 0u);
  uint64_t count = 0;
  ASSERT_EQ(status_text(f.count(&count)), "00");
  EXPECT_EQ(count, uint64_t(stored));
  ASSERT_EQ(status_text(f.close()), "00");
}
#endif

}  // namespace
}  // namespace kalvoio::engine
