// A replacement of a record-sequential file (open for output, one record,
// close), as a counter request of the customer file makes one, in a data
// directory that holds the practice's other files. The open for output
// looks through the directory for new files that writers which died left
// behind, so the directory's size is one of the arguments.
//
//   [TMPDIR=DIR] seq_bench [benchmark options]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/file.h"

namespace {

using namespace kalvoio::engine;

constexpr uint32_t kRecLen = 1120;  // the customer record

void BM_Replace(benchmark::State& state, bool full) {
  setenv("KALVOIO_SYNC", full ? "full" : "off", 1);
  reload_settings_for_tests();
  // In $TMPDIR (a memory file system there shows the engine's own cost
  // without the disk's).
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kalvoio-seqbench-XXXXXX")
          .string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  for (int64_t i = 0; i < state.range(0); ++i)
    std::ofstream(dir + "/OTHER" + std::to_string(i) + ".DAT") << "x";
  std::string area = dir + "/CUSTOMER.DAT" + std::string(12, ' ');
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = kRecLen;
  def.path_area = area.data();
  def.path_area_length = area.size();
  char rec[kRecLen];
  std::memset(rec, '0', sizeof rec);
  File f;
  for (auto _ : state) {
    if (!f.open(def, OpenMode::kOutput).ok() || !f.write(rec).ok() ||
        !f.close().ok()) {
      state.SkipWithError("replacement failed");
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Replace, off, false)->Arg(0)->Arg(60)->Arg(1000);
BENCHMARK_CAPTURE(BM_Replace, full, true)->Arg(0)->Arg(60)->MinTime(1.0);

BENCHMARK_MAIN();
