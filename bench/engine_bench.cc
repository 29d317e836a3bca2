// The engine's record operations beside the bare storage calls that they
// stand on, on the same data, in the same run.
//
// Data: N records (10^4, 10^5, 10^6) of 384 bytes, a 14-byte prime key and
// one 8-byte alternate key with duplicates (about 16 records a value),
// written one by one with KALVOIO_SYNC=off into an engine file, which is
// built once in $KALVOIO_BENCH_DIR (default /tmp/kalvoio-engine-bench) and
// reused by later runs. The bare calls work on a copy of that file made
// at the start of each run, on the engine's own databases: the same
// records in the same tree. The writes of each sync mode have copies of
// their own, engine and bare.
//
//   EngineReadKey/manual, /none
//                       File::read by prime key, random keys (lock mode
//                       manual, and none, which tests no record lock)
//   BareGet             mdb_get in its own renewed read transaction, the
//                       record copied out
//   EngineReadNext/prime/manual, /none
//                       File::read_next on the prime key
//   BareCursorStep/prime
//                       renewed transaction, MDB_SET_RANGE on the kept key
//                       + MDB_NEXT, key kept and record copied out
//   EngineReadNext/alternate/manual
//                       File::read_next on the alternate key
//   BareCursorStep/alternate
//                       the same reposition on the alternate index, then
//                       mdb_get of the record
//   EngineWrite/off     File::write of a new record, KALVOIO_SYNC=off
//   BareWrite/nosync    one mdb_put of the record + commit, MDB_NOSYNC
//   BareWrite/nosync_indexed
//                       the record and its alternate entry + commit
//   EngineWrite/full, BareWrite/sync, BareWrite/sync_indexed: the same with
//                       a durable commit (KALVOIO_SYNC=full, LMDB default)
//
// Written records get keys between the loaded ones (random places in the
// tree) and are deleted again after each write benchmark, untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/lmdb/layout.h"

namespace {

using namespace kalvoio::engine;

constexpr uint32_t kRecLen = 384;
constexpr size_t kPrimeLen = 14;
constexpr size_t kAltOff = 14;
constexpr size_t kAltLen = 8;
constexpr size_t kHeader = layout::header_length(2);  // identity + place
constexpr size_t kSample = 1 << 16;
constexpr size_t kFresh = 1 << 20;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "engine_bench: %s\n", what);
  std::exit(1);
}

void check_mdb(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "engine_bench: %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

std::string bench_dir() {
  const char* d = getenv("KALVOIO_BENCH_DIR");
  std::string dir = d ? d : "/tmp/kalvoio-engine-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// Loaded records are numbered i * kSpread, written ones fall between.
constexpr uint64_t kSpread = 1024;
void prime_key(uint64_t n, char* out) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "P%013llu",
                static_cast<unsigned long long>(n));
  std::memcpy(out, buf, kPrimeLen);
}

void make_record(uint64_t n, uint64_t values, char* rec) {
  std::memset(rec, ' ', kRecLen);
  prime_key(n, rec);
  uint64_t v = (n * 2654435761u) % values;
  char buf[24];
  std::snprintf(buf, sizeof buf, "A%07llu", static_cast<unsigned long long>(v));
  std::memcpy(rec + kAltOff, buf, kAltLen);
  for (uint32_t i = kAltOff + kAltLen; i < kRecLen; ++i)
    rec[i] = static_cast<char>('a' + (n + i) % 26);
}

struct EngineFile {
  std::string path;
  FileDef def;
  explicit EngineFile(std::string p) : path(std::move(p)) {
    def.organisation = Organisation::kIndexed;
    def.record_length = kRecLen;
    def.key_count = 2;
    def.keys[0] = {0, static_cast<uint16_t>(kPrimeLen), false};
    def.keys[1] = {static_cast<uint16_t>(kAltOff),
                   static_cast<uint16_t>(kAltLen), true};
    def.lock_mode = LockMode::kManual;
    def.path_area = path.c_str();
    def.path_area_length = path.size();
  }
  FileDef with_lock_mode(LockMode lm) const {
    FileDef d = def;
    d.lock_mode = lm;
    return d;
  }
};

// The bare side: the storage's own calls on a copy of the engine file, on
// its databases of records ("k0") and alternate entries ("k1").
struct BareFile {
  MDB_env* env = nullptr;
  MDB_dbi rec = 0, alt = 0;
};

// One data set: the engine file the reads use, a copy for the writes with
// sync off and one for the writes with full sync, the bare copy, and the
// keys the operations use.
struct DataSet {
  uint64_t n = 0;
  uint64_t values = 0;
  std::unique_ptr<EngineFile> engine, engine_off, engine_full;
  BareFile bare, bare_full;
  std::vector<std::array<char, kPrimeLen>> sample;  // random loaded keys
  std::vector<uint64_t> fresh;  // numbers to write, none loaded
};

bool engine_holds(const EngineFile& ef, uint64_t n) {
  if (!std::filesystem::exists(ef.path)) return false;
  File f;
  if (!f.open(ef.def, OpenMode::kInput).ok()) return false;
  uint64_t count = 0;
  bool ok = f.count(&count).ok() && count == n && f.check() == 0;
  f.close();
  return ok;
}

// Loaded as an application fills a file: one write after another.
void load_engine(const EngineFile& ef, uint64_t n, uint64_t values) {
  File f;
  if (!f.open(ef.def, OpenMode::kOutput).ok()) die("engine open output");
  char rec[kRecLen];
  for (uint64_t i = 0; i < n; ++i) {
    make_record(i * kSpread, values, rec);
    if (!f.write(rec).ok()) die("engine load write");
  }
  f.close();
}

// A copy on disk, so that no write of the copy is left to the first
// durable commit.
void copy_of(const std::string& from, const std::string& to) {
  std::filesystem::remove(to + "-lock");
  std::filesystem::copy_file(from, to,
                             std::filesystem::copy_options::overwrite_existing);
  int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) die("sync of a copy");
  ::close(fd);
}

// Opened as the engine opens its files: pages changed in the map itself
// (on POSIX systems), the map the file's length (at least 1 MiB) and
// doubled when full.
#ifdef _WIN32
constexpr unsigned kBareWriteMap = 0;
#else
constexpr unsigned kBareWriteMap = MDB_WRITEMAP;
#endif

void open_bare(BareFile& b, const std::string& path) {
  check_mdb(mdb_env_create(&b.env), "env create");
  mdb_env_set_maxdbs(b.env, 16);
  mdb_env_set_mapsize(
      b.env,
      std::max<uint64_t>(uint64_t{1} << 20, std::filesystem::file_size(path)));
  check_mdb(mdb_env_open(b.env, path.c_str(),
                         MDB_NOSUBDIR | MDB_NOTLS | kBareWriteMap, 0664),
            "env open");
  MDB_txn* txn;
  check_mdb(mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &txn), "txn");
  check_mdb(mdb_dbi_open(txn, layout::kKeyDbNames[0], 0, &b.rec), "dbi k0");
  check_mdb(mdb_dbi_open(txn, layout::kKeyDbNames[1], 0, &b.alt), "dbi k1");
  // Every page is touched once, as the engine side's check of its file
  // touched its own: neither side pays for first faults of its map.
  uint64_t sum = 0;
  for (MDB_dbi dbi : {b.rec, b.alt}) {
    MDB_cursor* c;
    check_mdb(mdb_cursor_open(txn, dbi, &c), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
      sum += static_cast<const uint8_t*>(v.mv_data)[v.mv_size - 1];
    mdb_cursor_close(c);
  }
  benchmark::DoNotOptimize(sum);
  check_mdb(mdb_txn_commit(txn), "commit");
}

// One bare write transaction: `body` puts or deletes; a full map is
// doubled and the transaction run again.
template <typename Body>
void bare_txn(BareFile& b, Body body) {
  for (;;) {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(b.env, nullptr, 0, &txn), "txn");
    int rc = body(txn);
    if (rc == 0)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
    if (rc != MDB_MAP_FULL) return check_mdb(rc, "bare write");
    MDB_envinfo info;
    mdb_env_info(b.env, &info);
    check_mdb(mdb_env_set_mapsize(b.env, 2 * info.me_mapsize), "map grow");
  }
}

void set_sync(const char* mode) {
  setenv("KALVOIO_SYNC", mode, 1);
  reload_settings_for_tests();
}

DataSet& data_set(uint64_t n) {
  static std::map<uint64_t, std::unique_ptr<DataSet>> sets;
  auto& slot = sets[n];
  if (slot) return *slot;
  slot = std::make_unique<DataSet>();
  DataSet& d = *slot;
  d.n = n;
  d.values = std::max<uint64_t>(1, n / 16);
  std::string base = bench_dir() + "/v3-" + std::to_string(n);
  d.engine = std::make_unique<EngineFile>(base + ".DAT");
  d.engine_off = std::make_unique<EngineFile>(base + "-off.DAT");
  d.engine_full = std::make_unique<EngineFile>(base + "-full.DAT");

  // A file's storage environment takes the sync mode when the process
  // first opens it: the copy for durable writes is first opened with full
  // sync, everything else with sync off.
  set_sync("off");
  if (!engine_holds(*d.engine, n)) {
    std::fprintf(stderr, "engine_bench: loading %llu records...\n",
                 static_cast<unsigned long long>(n));
    load_engine(*d.engine, n, d.values);
  }
  // Fresh copies every run: the writes start from the same tree.
  copy_of(d.engine->path, d.engine_off->path);
  copy_of(d.engine->path, d.engine_full->path);
  copy_of(d.engine->path, base + "-bare.mdb");
  copy_of(d.engine->path, base + "-bare-full.mdb");
  if (!engine_holds(*d.engine_off, n)) die("engine copy");
  set_sync("full");
  if (!engine_holds(*d.engine_full, n)) die("engine copy");
  set_sync("off");
  open_bare(d.bare, base + "-bare.mdb");
  open_bare(d.bare_full, base + "-bare-full.mdb");

  std::mt19937_64 g(n);
  d.sample.resize(kSample);
  for (auto& k : d.sample) prime_key((g() % n) * kSpread, k.data());
  d.fresh.resize(kFresh);
  for (auto& f : d.fresh) f = (g() % (n * kSpread)) | 1;
  std::sort(d.fresh.begin(), d.fresh.end());
  d.fresh.erase(std::unique(d.fresh.begin(), d.fresh.end()), d.fresh.end());
  std::shuffle(d.fresh.begin(), d.fresh.end(), g);
  return d;
}

void open_or_die(File& f, const FileDef& def, OpenMode mode) {
  if (!f.open(def, mode).ok()) die("engine open");
}

// ------------------------------------------------------------- reads

void BM_EngineReadKey(benchmark::State& state, LockMode lm) {
  DataSet& d = data_set(state.range(0));
  File f;
  open_or_die(f, d.engine->with_lock_mode(lm), OpenMode::kInput);
  char rec[kRecLen];
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(rec, d.sample[i++ & (kSample - 1)].data(), kPrimeLen);
    if (!f.read(0, rec).ok()) die("engine read");
    benchmark::DoNotOptimize(rec);
  }
  f.close();
}

void BM_BareGet(benchmark::State& state) {
  DataSet& d = data_set(state.range(0));
  MDB_txn* txn;
  check_mdb(mdb_txn_begin(d.bare.env, nullptr, MDB_RDONLY, &txn), "txn");
  mdb_txn_reset(txn);
  char rec[kRecLen];
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(rec, d.sample[i++ & (kSample - 1)].data(), kPrimeLen);
    mdb_txn_renew(txn);
    MDB_val k{kPrimeLen, rec}, v;
    if (mdb_get(txn, d.bare.rec, &k, &v) != 0) die("bare get");
    std::memcpy(rec, static_cast<char*>(v.mv_data) + kHeader, kRecLen);
    mdb_txn_reset(txn);
    benchmark::DoNotOptimize(rec);
  }
  mdb_txn_abort(txn);
}

void BM_EngineReadNext(benchmark::State& state, int key, LockMode lm) {
  DataSet& d = data_set(state.range(0));
  File f;
  open_or_die(f, d.engine->with_lock_mode(lm), OpenMode::kInput);
  char rec[kRecLen];
  std::memset(rec, ' ', kRecLen);
  if (!f.start(key, rec).ok()) die("engine start");
  for (auto _ : state) {
    Status s = f.read_next(rec);
    if (!s.ok()) {
      std::memset(rec, ' ', kRecLen);
      if (s != kAtEnd || !f.start(key, rec).ok() || !f.read_next(rec).ok())
        die("engine read next");
    }
    benchmark::DoNotOptimize(rec);
  }
  f.close();
}

// A bare cursor step as a caller that returns between steps must take it:
// a renewed read transaction, the cursor put back on the kept key, one step.
void BM_BareCursorStep(benchmark::State& state, bool alternate) {
  DataSet& d = data_set(state.range(0));
  MDB_txn* txn;
  MDB_cursor* c;
  check_mdb(mdb_txn_begin(d.bare.env, nullptr, MDB_RDONLY, &txn), "txn");
  MDB_dbi dbi = alternate ? d.bare.alt : d.bare.rec;
  check_mdb(mdb_cursor_open(txn, dbi, &c), "cursor");
  mdb_txn_reset(txn);
  uint8_t kept[kAltLen + 8] = {};
  size_t kept_len = 0;  // 0: before the first record
  char rec[kRecLen];
  for (auto _ : state) {
    mdb_txn_renew(txn);
    mdb_cursor_renew(txn, c);
    MDB_val k, v;
    int rc;
    if (kept_len == 0) {
      rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
    } else {
      k = MDB_val{kept_len, kept};
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && k.mv_size == kept_len &&
          std::memcmp(k.mv_data, kept, kept_len) == 0)
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
      if (rc == MDB_NOTFOUND) rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
    }
    if (rc != 0) die("bare cursor");
    kept_len = k.mv_size;
    std::memcpy(kept, k.mv_data, kept_len);
    if (alternate) {
      MDB_val pk = v;
      if (mdb_get(txn, d.bare.rec, &pk, &v) != 0) die("bare get by alt");
    }
    std::memcpy(rec, static_cast<char*>(v.mv_data) + kHeader, kRecLen);
    mdb_txn_reset(txn);
    benchmark::DoNotOptimize(rec);
  }
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
}

// ------------------------------------------------------------ writes

void BM_EngineWrite(benchmark::State& state, bool full) {
  DataSet& d = data_set(state.range(0));
  const EngineFile& ef = full ? *d.engine_full : *d.engine_off;
  File f;
  open_or_die(f, ef.def, OpenMode::kInputOutput);
  char rec[kRecLen];
  size_t i = 0;
  for (auto _ : state) {
    if (i == d.fresh.size()) die("out of fresh keys");
    make_record(d.fresh[i++], d.values, rec);
    if (!f.write(rec).ok()) die("engine write");
  }
  // Back to the loaded records, untimed.
  for (size_t j = 0; j < i; ++j) {
    make_record(d.fresh[j], d.values, rec);
    if (!f.erase(rec).ok()) die("engine erase");
  }
  f.close();
}

// A file filled from empty: every growth of its map (and the reservation
// of the new map's blocks on the disk) falls inside the timed writes.
void BM_EngineFill(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const EngineFile ef(bench_dir() + "/fill.DAT");
  set_sync("off");
  char rec[kRecLen];
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-lock", "-hint"})
      std::remove((ef.path + suffix).c_str());
    File f;
    open_or_die(f, ef.def, OpenMode::kOutput);
    state.ResumeTiming();
    for (uint64_t i = 0; i < n; ++i) {
      make_record(i * kSpread, std::max<uint64_t>(1, n / 16), rec);
      if (!f.write(rec).ok()) die("engine fill");
    }
    state.PauseTiming();
    f.close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Open for input, one read by key, close: what an entry that closes its
// file after every call does, with no other open of the file in the
// process.
void BM_EngineOpenReadClose(benchmark::State& state) {
  DataSet& d = data_set(state.range(0));
  char rec[kRecLen];
  size_t i = 0;
  for (auto _ : state) {
    File f;
    open_or_die(f, d.engine_off->def, OpenMode::kInput);
    std::memcpy(rec, d.sample[i++ & (kSample - 1)].data(), kPrimeLen);
    if (!f.read(0, rec).ok()) die("engine read");
    f.close();
  }
}

void BM_BareWrite(benchmark::State& state, bool full, bool indexed) {
  DataSet& d = data_set(state.range(0));
  BareFile& b = full ? d.bare_full : d.bare;
  mdb_env_set_flags(b.env, MDB_NOSYNC, full ? 0 : 1);
  char rec[kRecLen];
  uint8_t value[kHeader + kRecLen];
  uint8_t akey[kAltLen + 8];
  uint64_t place = uint64_t{1} << 40;  // beyond the engine's identities
  size_t i = 0;
  for (auto _ : state) {
    if (i == d.fresh.size()) die("out of fresh keys");
    make_record(d.fresh[i++], d.values, rec);
    ++place;
    layout::set_identity(value, place);
    layout::set_place(value, 1, place);
    std::memcpy(value + kHeader, rec, kRecLen);
    bare_txn(b, [&](MDB_txn* txn) {
      MDB_val k{kPrimeLen, rec}, v{sizeof value, value};
      int rc = mdb_put(txn, b.rec, &k, &v, MDB_NOOVERWRITE);
      if (rc == 0 && indexed) {
        std::memcpy(akey, rec + kAltOff, kAltLen);
        layout::put_be64(akey + kAltLen, place);
        MDB_val ak{sizeof akey, akey}, ap{kPrimeLen, rec};
        rc = mdb_put(txn, b.alt, &ak, &ap, 0);
      }
      return rc;
    });
  }
  // Back to the loaded records, untimed, one delete at a time as the
  // engine side does (in the same sync mode).
  place = uint64_t{1} << 40;
  for (size_t j = 0; j < i; ++j) {
    make_record(d.fresh[j], d.values, rec);
    ++place;
    bare_txn(b, [&](MDB_txn* txn) {
      MDB_val k{kPrimeLen, rec};
      int rc = mdb_del(txn, b.rec, &k, nullptr);
      if (rc == 0 && indexed) {
        std::memcpy(akey, rec + kAltOff, kAltLen);
        layout::put_be64(akey + kAltLen, place);
        MDB_val ak{sizeof akey, akey};
        rc = mdb_del(txn, b.alt, &ak, nullptr);
      }
      return rc;
    });
  }
}

}  // namespace

// Registered size by size, each engine operation right before the bare
// calls it is measured against, so that both see the same machine state.
// Writes (more exposed to the disk's moods) are repeated and reported by
// their mean and median.
int main(int argc, char** argv) {
  using benchmark::RegisterBenchmark;
  for (int64_t n : {10000, 100000, 1000000}) {
    auto reg = [](const std::string& name, auto fn) {
      return RegisterBenchmark(name.c_str(), fn)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    };
    reg("EngineReadKey/manual", [](benchmark::State& s) {
      BM_EngineReadKey(s, LockMode::kManual);
    })->Arg(n);
    reg("EngineReadKey/none", [](benchmark::State& s) {
      BM_EngineReadKey(s, LockMode::kNone);
    })->Arg(n);
    reg("BareGet", BM_BareGet)->Arg(n);
    reg("EngineReadNext/prime/manual", [](benchmark::State& s) {
      BM_EngineReadNext(s, 0, LockMode::kManual);
    })->Arg(n);
    reg("EngineReadNext/prime/none", [](benchmark::State& s) {
      BM_EngineReadNext(s, 0, LockMode::kNone);
    })->Arg(n);
    reg("BareCursorStep/prime", [](benchmark::State& s) {
      BM_BareCursorStep(s, false);
    })->Arg(n);
    reg("EngineReadNext/alternate/manual", [](benchmark::State& s) {
      BM_EngineReadNext(s, 1, LockMode::kManual);
    })->Arg(n);
    reg("BareCursorStep/alternate", [](benchmark::State& s) {
      BM_BareCursorStep(s, true);
    })->Arg(n);
    for (bool full : {false, true}) {
      const std::string mode = full ? "full" : "off";
      const std::string bare = full ? "sync" : "nosync";
      auto wreg = [&](const std::string& name, auto fn) {
        return reg(name, fn)
            ->Arg(n)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->MinTime(full ? 1.0 : 0.5);
      };
      if (full) {
        wreg("EngineWrite/" + mode,
             [](benchmark::State& s) { BM_EngineWrite(s, true); });
        wreg("BareWrite/" + bare,
             [](benchmark::State& s) { BM_BareWrite(s, true, false); });
        wreg("BareWrite/" + bare + "_indexed",
             [](benchmark::State& s) { BM_BareWrite(s, true, true); });
      } else {
        wreg("EngineWrite/" + mode,
             [](benchmark::State& s) { BM_EngineWrite(s, false); });
        wreg("BareWrite/" + bare,
             [](benchmark::State& s) { BM_BareWrite(s, false, false); });
        wreg("BareWrite/" + bare + "_indexed",
             [](benchmark::State& s) { BM_BareWrite(s, false, true); });
      }
    }
  }
  RegisterBenchmark("EngineFill/off", BM_EngineFill)
      ->Arg(100000)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("EngineOpenReadClose", BM_EngineOpenReadClose)
      ->Arg(100000)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
