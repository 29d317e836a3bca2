// Costs of the engine's sharing and durability.
//
//   BM_Write/full/N, BM_Write/off/N  one write of a 256-byte record with
//                                 one alternate key, KALVOIO_SYNC=full / off,
//                                 on a file that holds N records
//   BM_Fdatasync4K                one 4 KiB pwrite + fdatasync on the same
//                                 disk (what a durable commit stands on)
//   BM_ReadByKey/locking          read by prime key on a lock-mode manual
//                                 open: the record lock is tested
//   BM_ReadByKey/no_lock_test     the same read on a lock-mode none open,
//                                 which tests no record lock
//   BM_ReadByKey/other_lock_held  manual open while another open holds a
//                                 lock on a different record
//   BM_ReadWithLockAndRelease     read by key with a record lock, then the
//                                 release of the open's locks
//
// Data files live in $KALVOIO_BENCH_DIR (default: a fresh directory under
// /tmp, on the disk the tests use).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/file.h"

namespace {

using namespace kalvoio::engine;

constexpr uint32_t kRecLen = 256;
constexpr int kRecords = 10000;

std::string& bench_dir() {
  static std::string dir = [] {
    std::string base = "/tmp";
    if (const char* d = getenv("KALVOIO_BENCH_DIR")) base = d;
    std::string tmpl = base + "/kalvoio-mp-bench-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (!made) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return std::string(made);
  }();
  return dir;
}

struct Def {
  std::string path;
  FileDef def;
  Def(const std::string& name, LockMode lm) : path(bench_dir() + "/" + name) {
    def.organisation = Organisation::kIndexed;
    def.record_length = kRecLen;
    def.key_count = 2;
    def.keys[0] = {0, 10, false};
    def.keys[1] = {10, 8, true};
    def.lock_mode = lm;
    def.path_area = path.c_str();
    def.path_area_length = path.size();
  }
};

void fill_record(char* rec, uint64_t n) {
  std::memset(rec, ' ', kRecLen);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(n));
  std::memcpy(rec, buf, 10);
  std::snprintf(buf, sizeof buf, "%08llu",
                static_cast<unsigned long long>(n % 97));
  std::memcpy(rec + 10, buf, 8);
}

// Environments take the sync setting when a file is first opened in the
// process, so each setting gets its own file. `preload` records are on the
// file before the measured writes begin (written in batches).
void write_bench(benchmark::State& state, const char* sync, int preload) {
  setenv("KALVOIO_SYNC", sync, 1);
  reload_settings_for_tests();
  Def d(std::string("write-") + sync + "-" + std::to_string(preload) + ".dat",
        LockMode::kManual);
  File f;
  if (!f.open(d.def, OpenMode::kOutput).ok()) {
    state.SkipWithError("open for output failed");
    return;
  }
  char rec[kRecLen];
  static char batch[1000 * kRecLen];
  uint64_t n = 0;
  while (n < static_cast<uint64_t>(preload)) {
    for (int i = 0; i < 1000; ++i) fill_record(batch + i * kRecLen, n++);
    size_t written = 0;
    if (!f.write_batch(batch, 1000, &written).ok()) {
      state.SkipWithError("preload failed");
      return;
    }
  }
  for (auto _ : state) {
    fill_record(rec, n++);
    Status s = f.write(rec);
    if (!s.ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  f.close();
  unsetenv("KALVOIO_SYNC");
  reload_settings_for_tests();
}
void BM_Write(benchmark::State& state, const char* sync) {
  write_bench(state, sync, static_cast<int>(state.range(0)));
}
BENCHMARK_CAPTURE(BM_Write, full, "full")->Arg(0)->Arg(200000)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Write, off, "off")->Arg(0)->Arg(200000);

void BM_Fdatasync4K(benchmark::State& state) {
  std::string path = bench_dir() + "/fsync.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  char block[4096];
  std::memset(block, 'x', sizeof block);
  off_t off = 0;
  for (auto _ : state) {
    if (pwrite(fd, block, sizeof block, off) != sizeof block ||
        fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    off = (off + 4096) % (4096 * 256);
  }
  ::close(fd);
}
BENCHMARK(BM_Fdatasync4K)->MinTime(2.0);

// One file of kRecords records for the reads, created once.
const std::string& read_file_path() {
  static std::string path = [] {
    setenv("KALVOIO_SYNC", "off", 1);
    reload_settings_for_tests();
    Def d("read.dat", LockMode::kManual);
    File f;
    if (!f.open(d.def, OpenMode::kOutput).ok()) std::exit(1);
    char rec[kRecLen];
    for (int i = 0; i < kRecords; ++i) {
      fill_record(rec, static_cast<uint64_t>(i));
      if (!f.write(rec).ok()) std::exit(1);
    }
    f.close();
    unsetenv("KALVOIO_SYNC");
    reload_settings_for_tests();
    return d.path;
  }();
  return path;
}

enum class ReadCase { kLocking, kNoLockTest, kOtherLockHeld };

void BM_ReadByKey(benchmark::State& state, ReadCase rc) {
  read_file_path();
  Def d("read.dat",
        rc == ReadCase::kNoLockTest ? LockMode::kNone : LockMode::kManual);
  File f;
  if (!f.open(d.def, OpenMode::kInput).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  File holder;
  char rec[kRecLen];
  if (rc == ReadCase::kOtherLockHeld) {
    Def h("read.dat", LockMode::kManual);
    fill_record(rec, kRecords - 1);
    if (!holder.open(h.def, OpenMode::kInput).ok() ||
        !holder.read(0, rec, true).ok()) {
      state.SkipWithError("holder failed");
      return;
    }
  }
  uint64_t n = 0;
  for (auto _ : state) {
    fill_record(rec, n * 7919 % (kRecords - 1));
    ++n;
    Status s = f.read(0, rec);
    if (!s.ok()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(rec);
  }
  f.close();
  if (holder.is_open()) holder.close();
}
BENCHMARK_CAPTURE(BM_ReadByKey, locking, ReadCase::kLocking);
BENCHMARK_CAPTURE(BM_ReadByKey, no_lock_test, ReadCase::kNoLockTest);
BENCHMARK_CAPTURE(BM_ReadByKey, other_lock_held, ReadCase::kOtherLockHeld);

void BM_ReadWithLockAndRelease(benchmark::State& state) {
  read_file_path();
  Def d("read.dat", LockMode::kManual);
  File f;
  if (!f.open(d.def, OpenMode::kInput).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  char rec[kRecLen];
  uint64_t n = 0;
  for (auto _ : state) {
    fill_record(rec, n * 7919 % kRecords);
    ++n;
    if (!f.read(0, rec, true).ok() || !f.release_locks().ok()) {
      state.SkipWithError("locked read failed");
      break;
    }
    benchmark::DoNotOptimize(rec);
  }
  f.close();
}
BENCHMARK(BM_ReadWithLockAndRelease);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cmd = "rm -rf '" + bench_dir() + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  return 0;
}
