// The keys of the claim-file workload, shared by the benchmark programs:
// a 14-byte prime key and its 8-byte group (the alternate key, duplicated
// by every hundred records), one pair a line, in a random order fixed by
// its random start value, so that every program works on the same data.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kalvoio.h"

namespace claim_keys {

// The claim record: 384 bytes, the prime key at 0, the alternate key at 342.
constexpr size_t kRecLen = 384;
constexpr size_t kAltAt = 342;

// Microseconds of the monotonic clock.
inline double now_us() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch())
      .count();
}

// One phase's line of the results: its name and µs per operation. With
// COMPARE_MARKS set, the phase's bounds also go to stderr in seconds of the
// monotonic clock, for `perf report --time` (perf record -k
// CLOCK_MONOTONIC).
inline void show(const char* op, double t0, double t1, size_t n) {
  std::printf("%s %.3f\n", op, (t1 - t0) / static_cast<double>(n ? n : 1));
  std::fflush(stdout);
  if (std::getenv("COMPARE_MARKS"))
    std::fprintf(stderr, "mark %s %.6f,%.6f\n", op, t0 / 1e6, t1 / 1e6);
}

struct Key {
  char key[14];
  char alt[8];
};

inline std::vector<Key> load(const char* path, size_t n) {
  std::vector<Key> keys(n);
  FILE* f = std::fopen(path, "r");
  if (!f) {
    std::perror(path);
    std::exit(2);
  }
  char line[64];
  size_t got = 0;
  while (got < n && std::fgets(line, sizeof line, f)) {
    std::memcpy(keys[got].key, line, 14);
    std::memcpy(keys[got].alt, line + 14, 8);
    ++got;
  }
  std::fclose(f);
  if (got != n) {
    std::fprintf(stderr, "%s: %zu keys, %zu wanted\n", path, got, n);
    std::exit(2);
  }
  return keys;
}

// Writes N keys in a random order (fixed seed) with their groups of one
// hundred.
inline int make(size_t n, const char* path) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  uint64_t x = 88172645463325252ull;
  for (size_t i = n; i > 1; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(order[i - 1], order[x % i]);
  }
  FILE* f = std::fopen(path, "w");
  if (!f) {
    std::perror(path);
    return 2;
  }
  for (uint32_t k : order) std::fprintf(f, "C%013u%08u\n", k, k / 100);
  return std::fclose(f) == 0 ? 0 : 2;
}

// The control block and a call of CLAIMIO.
struct Claimio {
  char ctl[700];
  char rec[kRecLen];
  explicit Claimio(const std::string& dir) {
    std::memset(ctl, ' ', sizeof ctl);
    std::memset(ctl + 536, 'C', 80);
    std::memcpy(ctl + 320, dir.data(), dir.size() < 36 ? dir.size() : 36);
    std::memset(rec, 'x', sizeof rec);
  }
  // True when the call returned "000".
  bool call(const char* fn) {
    std::memcpy(ctl + 46, "000", 3);
    std::memcpy(ctl + 70, fn, 2);
    CLAIMIO(ctl, rec);
    return std::memcmp(ctl + 46, "000", 3) == 0;
  }
};

}  // namespace claim_keys
