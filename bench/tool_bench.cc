// The kalvoio command on a million records: load (random and prime-key
// order, with KALVOIO_SYNC full and off), check, unload and rebuild of the
// result. Each measurement runs the program itself, as an operator would.
//
// Records: 384 bytes, a 14-byte prime key and an 8-byte alternate key with
// duplicates (100 records per value).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 1000000;
constexpr int kLength = 384;

// The scratch directory with the inputs, made once.
struct Data {
  std::string dir;
  std::string random_in;  // the records in a scrambled order
  std::string sorted_in;  // in prime-key order
  Data() {
    char tmpl[] = "/tmp/kalvoio-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    random_in = dir + "/random.in";
    sorted_in = dir + "/sorted.in";
    std::FILE* r = std::fopen(random_in.c_str(), "wb");
    std::FILE* s = std::fopen(sorted_in.c_str(), "wb");
    std::vector<char> rec(kLength);
    for (int pass = 0; pass < 2; ++pass) {
      for (long i = 0; i < kRecords; ++i) {
        long id = pass == 0 ? (i * 7919) % kRecords : i;
        std::memset(rec.data(), ' ', kLength);
        char head[64];
        std::snprintf(head, sizeof head, "K%013ldA%07ldpatient %ld", id,
                      id % (kRecords / 100), id);
        std::memcpy(rec.data(), head, std::strlen(head));
        std::fwrite(rec.data(), 1, kLength, pass == 0 ? r : s);
      }
    }
    std::fclose(r);
    std::fclose(s);
  }
  ~Data() { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

Data& data() {
  static Data d;
  return d;
}

// Runs kalvoio with the arguments and (optionally) one more environment
// entry; what it prints is kept in files of the scratch directory and
// dropped. Returns its exit status.
int kalvoio(std::vector<std::string> args, const std::string& env_extra = "") {
  args.insert(args.begin(), KALVOIO_TOOL);
  std::vector<std::string> env;
  if (!env_extra.empty()) env.push_back(env_extra);
  return kalvoio::test_support::run_to_files(args, env, data().dir).exit;
}

bool create(const std::string& path) {
  fs::remove(path);
  fs::remove(path + "-lock");
  return kalvoio({"create", path, "--record-length", std::to_string(kLength),
                  "--key", "0:14", "--key", "14:8:dup"}) == 0;
}

// A loaded file for the benchmarks that read one.
const std::string& loaded() {
  static std::string path = [] {
    std::string p = data().file("LOADED.DAT");
    if (!create(p) || kalvoio({"load", p, data().random_in}) != 0) p.clear();
    return p;
  }();
  return path;
}

// range(0): 0 random order, 1 prime-key order; range(1): 1 KALVOIO_SYNC
// full, 0 off; range(2): records per transaction (0: the default).
void BM_Load(benchmark::State& state) {
  const std::string& in =
      state.range(0) == 0 ? data().random_in : data().sorted_in;
  std::string env = state.range(1) ? "" : "KALVOIO_SYNC=off";
  std::string path = data().file("LOAD.DAT");
  std::vector<std::string> args = {"load", path, in};
  if (state.range(2)) {
    args.push_back("--batch");
    args.push_back(std::to_string(state.range(2)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!create(path)) state.SkipWithError("create failed");
    state.ResumeTiming();
    if (kalvoio(args, env) != 0) state.SkipWithError("failed");
  }
  state.counters["records/s"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(
      std::string(state.range(0) ? "prime-key order" : "random order") +
      (state.range(1) ? ", sync full" : ", sync off") +
      (state.range(2) ? ", batches of " + std::to_string(state.range(2))
                      : ", default batches"));
}
BENCHMARK(BM_Load)
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 10000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Check(benchmark::State& state) {
  const std::string& path = loaded();
  if (path.empty()) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (kalvoio({"check", path}) != 0) state.SkipWithError("not sound");
  }
  state.counters["records/s"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Check)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Unload(benchmark::State& state) {
  const std::string& path = loaded();
  if (path.empty()) state.SkipWithError("load failed");
  std::string out = data().file("unload.out");
  for (auto _ : state) {
    if (kalvoio({"unload", path, out}) != 0) state.SkipWithError("failed");
  }
  state.counters["records/s"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Unload)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Rebuild(benchmark::State& state) {
  const std::string& path = loaded();
  if (path.empty()) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (kalvoio({"rebuild", path}) != 0) state.SkipWithError("failed");
  }
  state.counters["records/s"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Rebuild)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
