// INSCIO read by key ("30"), read next ("31") and write ("40") through the
// exported entry, beside the engine's File::read, read_next and write on a
// copy of the same file (the engine linked into this program is a second
// copy of it, so it works on a file of its own). Run with KALVOIO_SYNC=off
// to measure writes without the flush to disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/file.h"
#include "kalvoio.h"

namespace {

namespace fs = std::filesystem;
using kalvoio::engine::File;
using kalvoio::engine::FileDef;
using kalvoio::engine::OpenMode;

constexpr int kRecords = 10000;
constexpr size_t kLen = 224;

// Key n as four characters of a 64-letter alphabet (ordered as bytes).
void put_key(char* rec, int n) {
  static const char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{}";
  for (int i = 3; i >= 0; --i) {
    rec[i] = kDigits[n % 64];
    n /= 64;
  }
}

struct Data {
  std::string seed_dir;    // INSCOMP.DAT as written through INSCIO
  std::string entry_dir;   // a copy, used through INSCIO
  std::string engine_dir;  // a copy, used through the engine
  Data() {
    char t[] = "/tmp/kvioBXXXXXX";
    if (!mkdtemp(t)) std::abort();
    seed_dir = std::string(t) + "/s/";
    entry_dir = std::string(t) + "/e/";
    engine_dir = std::string(t) + "/n/";
    fs::create_directories(seed_dir);
    fs::create_directories(entry_dir);
    fs::create_directories(engine_dir);
  }
  ~Data() {
    kalvoio_cancel_all();
    fs::remove_all(fs::path(entry_dir).parent_path().parent_path());
  }
};

Data& data() {
  static Data d;
  return d;
}

// A control block for INSCIO on `dir`.
struct Call {
  char control[616];
  char record[kLen];
  explicit Call(const std::string& dir) {
    std::memset(control, ' ', sizeof control);
    std::memcpy(control + 320, dir.data(), dir.size());
    control[546] = 'C';
    std::memset(record, 'r', sizeof record);
  }
  const char* run(const char* fn) {
    std::memcpy(control + 46, "000", 3);
    std::memcpy(control + 70, fn, 2);
    INSCIO(control, record);
    return control + 46;
  }
};

FileDef definition(const std::string& path) {
  FileDef d;
  d.record_length = kLen;
  d.key_count = 1;
  d.keys[0] = {0, 4, false};
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

// Creates the file through INSCIO with kRecords records, then copies it
// for the entry's and the engine's runs, so that both work on the same
// bytes, neither written in this process.
void load() {
  static bool done = false;
  if (done) return;
  done = true;
  Call c(data().seed_dir);
  c.run("15");
  for (int i = 0; i < kRecords; ++i) {
    put_key(c.record, i * 2);
    c.run("40");
  }
  c.run("90");
  kalvoio_cancel("INSCIO");
  for (const std::string* d : {&data().entry_dir, &data().engine_dir})
    fs::copy_file(data().seed_dir + "INSCOMP.DAT", *d + "INSCOMP.DAT");
}

void BM_EntryReadByKey(benchmark::State& state) {
  load();
  Call c(data().entry_dir);
  int i = 0;
  for (auto _ : state) {
    put_key(c.record, (i++ % kRecords) * 2);
    if (std::memcmp(c.run("30"), "000", 3) != 0) state.SkipWithError("rc");
  }
  c.run("90");
}

void BM_EngineReadByKey(benchmark::State& state) {
  load();
  std::string path = data().engine_dir + "INSCOMP.DAT";
  File f;
  if (!f.open(definition(path), OpenMode::kInput).ok())
    state.SkipWithError("open");
  char rec[kLen];
  int i = 0;
  for (auto _ : state) {
    put_key(rec, (i++ % kRecords) * 2);
    if (!f.read(0, rec).ok()) state.SkipWithError("read");
  }
  f.close();
}

void BM_EntryReadNext(benchmark::State& state) {
  load();
  Call c(data().entry_dir);
  for (auto _ : state) {
    const char* rc = c.run("31");
    if (rc[2] == '8') {
      put_key(c.record, 0);
      c.run("20");
    }
  }
  c.run("90");
}

void BM_EngineReadNext(benchmark::State& state) {
  load();
  std::string path = data().engine_dir + "INSCOMP.DAT";
  File f;
  if (!f.open(definition(path), OpenMode::kInput).ok())
    state.SkipWithError("open");
  char rec[kLen];
  for (auto _ : state) {
    if (f.read_next(rec).cls() == '1') {
      put_key(rec, 0);
      f.start(0, rec);
    }
  }
  f.close();
}

// Writes new records with odd keys, each run its own range.
int g_next_odd = 1;

void BM_EntryWrite(benchmark::State& state) {
  load();
  Call c(data().entry_dir);
  for (auto _ : state) {
    put_key(c.record, g_next_odd);
    g_next_odd += 2;
    if (std::memcmp(c.run("40"), "000", 3) != 0) state.SkipWithError("rc");
  }
  c.run("90");
}

void BM_EngineWrite(benchmark::State& state) {
  load();
  static int next_odd = 1;
  std::string path = data().engine_dir + "INSCOMP.DAT";
  File f;
  if (!f.open(definition(path), OpenMode::kInputOutput).ok())
    state.SkipWithError("open");
  char rec[kLen];
  std::memset(rec, 'r', sizeof rec);
  for (auto _ : state) {
    put_key(rec, next_odd);
    next_odd += 2;
    if (!f.write(rec).ok()) state.SkipWithError("write");
  }
  f.close();
}

// The entry's own part of a call: everything but the engine operation (a
// code the entry does not accept).
void BM_EntryNotAccepted(benchmark::State& state) {
  load();
  Call c(data().entry_dir);
  for (auto _ : state) {
    if (std::memcmp(c.run("12"), "001", 3) != 0) state.SkipWithError("rc");
  }
}

BENCHMARK(BM_EntryNotAccepted);
BENCHMARK(BM_EngineReadByKey);
BENCHMARK(BM_EntryReadByKey);
BENCHMARK(BM_EngineReadNext);
BENCHMARK(BM_EntryReadNext);
// Bounded so that the 4-character keys do not run out.
BENCHMARK(BM_EngineWrite)->Iterations(20000);
BENCHMARK(BM_EntryWrite)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
