// A process of the power-loss test, linked with power_shim.c (which records
// what its syncs put on the disk).
//
//   power_writer load PATH N
//       creates the indexed file with records k0000000 .. k(N-1)
//   power_writer run PATH WORKER WORKERS N SEED
//       changes its own records (those whose number is WORKER modulo
//       WORKERS) until it is killed (each record's data names SEED,
//       WORKER and the change): a locked rewrite ("50") or a delete
//       of a record that is there, or a batch writing it again (refused,
//       nothing changes), a write of one that is not. Before each
//       change it prints "A I KEY OP" (I counts its changes from 1, OP is
//       W, R, X or N), after it "D I SEQ" (SEQ: power_shim_seq() then); any
//       other outcome ends it with "E I STATUS".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/engine_mp_common.h"
#include "tests/power_shim.h"

namespace {

using namespace kalvoio::engine;
using namespace kalvoio::mp;

void say(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = ::write(1, l.data() + off, l.size() - off);
    if (n <= 0) std::_Exit(4);
    off += static_cast<size_t>(n);
  }
}

std::string key_of(size_t i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%07zu", i);
  return k;
}

int load(const std::string& path, size_t n) {
  FileDef def = indexed_def(path);
  File f;
  Status st = f.open(def, OpenMode::kOutput);
  if (!st.ok()) {
    say("E 0 " + status_text(st));
    return 1;
  }
  for (size_t i = 0; i < n; ++i) {
    std::string r = make_record(key_of(i), "a" + std::to_string(i % 7), "init");
    st = f.write(r.data());
    if (st != kOk && st != kDuplicateAlt) {
      say("E 0 " + status_text(st));
      return 1;
    }
  }
  st = f.close();
  say(st.ok() ? "loaded" : "E 0 " + status_text(st));
  return st.ok() ? 0 : 1;
}

int run(const std::string& path, size_t worker, size_t workers, size_t n,
        uint64_t seed) {
  FileDef def = indexed_def(path);
  def.lock_mode = LockMode::kManual;
  File f;
  Status st = f.open(def, OpenMode::kInputOutput);
  if (!st.ok()) {
    say("E 0 " + status_text(st));
    return 1;
  }
  std::vector<size_t> own;
  for (size_t i = worker; i < n; i += workers) own.push_back(i);
  std::vector<bool> present(own.size());
  char rec[kRecLen];
  for (size_t j = 0; j < own.size(); ++j) {
    std::string r = make_record(key_of(own[j]), "", "");
    std::memcpy(rec, r.data(), kRecLen);
    st = f.read(0, rec);
    present[j] = st == kOk || st == kDuplicateAlt;
  }
  say("ready");
  std::mt19937_64 rng(seed);
  for (uint64_t i = 1;; ++i) {
    const size_t j = rng() % own.size();
    const std::string key = key_of(own[j]);
    const std::string rec_new =
        make_record(key, "a" + std::to_string(rng() % 7),
                    "s" + std::to_string(seed % 1000000) + "w" +
                        std::to_string(worker) + "i" + std::to_string(i));
    const uint64_t pick = rng() % 8;
    char op = !present[j] ? 'W' : pick < 2 ? 'X' : pick == 2 ? 'N' : 'R';
    say("A " + std::to_string(i) + " " + key + " " + op);
    bool read_done = false;
    std::memcpy(rec, rec_new.data(), kRecLen);
    // N: a batch whose one record is refused ("22"), which changes
    // nothing.
    Status refused = kOk;
    size_t written = 0;
    st = op == 'W'   ? f.write(rec)
         : op == 'X' ? f.erase(rec)
         : op == 'N' ? f.write_batch(rec, 1, &written, &refused)
                     : f.rewrite_locked(rec, rec_new.data(), &read_done);
    if (op == 'N' && st == kOk && (written != 0 || refused != kDuplicateKey))
      st = kPermanentError;
    if (st != kOk && st != kDuplicateAlt) {
      say("E " + std::to_string(i) + " " + status_text(st));
      return 1;
    }
    if (op != 'N') present[j] = op != 'X';
    // The shim's captures so far: a cut at a later one comes after this.
    say("D " + std::to_string(i) + " " + std::to_string(power_shim_seq()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "load")
    return load(a[1], std::strtoull(a[2].c_str(), nullptr, 10));
  if (a.size() == 6 && a[0] == "run")
    return run(a[1], std::strtoull(a[2].c_str(), nullptr, 10),
               std::strtoull(a[3].c_str(), nullptr, 10),
               std::strtoull(a[4].c_str(), nullptr, 10),
               std::strtoull(a[5].c_str(), nullptr, 10));
  std::fprintf(stderr,
               "usage: power_writer load PATH N | run PATH W WS N SEED\n");
  return 2;
}
