// One process of the many-process benchmark on the claim file, through
// CLAIMIO. bench/mp_scale/run starts 1 to 16 of them on one file.
//
//   mp_scale load N KEYFILE DIR/
//       creates CLAIM.DAT in DIR/ with the N records of KEYFILE
//   mp_scale run MODE WORKER WORKERS START SECONDS N KEYFILE DIR/
//       opens the file for input and output, waits until START
//       (microseconds of the real-time clock, the same instant for every
//       process), then works for SECONDS:
//         read     reads by prime key, keys drawn at random from all N
//         rewrite  locked rewrites ("50": read with lock, rewrite, release)
//                  of this process's own records (those with index
//                  WORKER modulo WORKERS), in turn
//         mix      nine reads in ten as "read", one as "rewrite"
//       and prints "ops O reads R rewrites W errors E seconds S".
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compare/claim_keys.h"

namespace {

using claim_keys::Claimio;
using claim_keys::Key;

long long wall_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

void sleep_until(long long us) {
  timespec ts{static_cast<time_t>(us / 1000000),
              static_cast<long>(us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

int load(const std::vector<Key>& keys, const std::string& dir) {
  Claimio c(dir);
  if (!c.call("15") || !c.call("11")) {
    std::fprintf(stderr, "mp_scale: create/open failed: %.3s\n", c.ctl + 46);
    return 1;
  }
  long long t0 = wall_us();
  size_t errors = 0;
  for (const Key& k : keys) {
    std::memcpy(c.rec, k.key, 14);
    std::memcpy(c.rec + claim_keys::kAltAt, k.alt, 8);
    errors += !c.call("40");
  }
  c.call("90");
  std::printf("load %zu errors %zu seconds %.3f\n", keys.size(), errors,
              static_cast<double>(wall_us() - t0) / 1e6);
  return errors ? 1 : 0;
}

enum class Mode { kRead, kRewrite, kMix };

int work(Mode mode, size_t worker, size_t workers, long long start,
         double seconds, const std::vector<Key>& keys, const std::string& dir) {
  Claimio c(dir);
  if (!c.call("11")) {
    std::fprintf(stderr, "mp_scale: open failed: %.3s\n", c.ctl + 46);
    return 1;
  }
  const size_t n = keys.size();
  // This process's own records: WORKER, WORKER + WORKERS, ...
  const size_t own = (n - worker + workers - 1) / workers;
  size_t next_own = 0;
  // The minimal standard generator, as the COBOL worker uses.
  unsigned long long x = 1 + worker * 7919;
  size_t reads = 0, rewrites = 0, errors = 0;
  char mark = 'a';
  const long long end = start + static_cast<long long>(seconds * 1e6);
  sleep_until(start);
  long long now = wall_us();
  while (now < end) {
    for (int i = 0; i < 16; ++i) {
      x = x * 16807 % 2147483647;
      bool rewrite =
          mode == Mode::kRewrite || (mode == Mode::kMix && x % 10 == 0);
      if (rewrite) {
        const Key& k = keys[worker + next_own * workers];
        next_own = (next_own + 1) % own;
        std::memcpy(c.rec, k.key, 14);
        std::memcpy(c.rec + claim_keys::kAltAt, k.alt, 8);
        c.rec[14] = mark;
        mark = mark == 'z' ? 'a' : static_cast<char>(mark + 1);
        errors += !c.call("50");
        ++rewrites;
      } else {
        // The draw for the choice above is not reused for the key.
        x = x * 16807 % 2147483647;
        std::memcpy(c.rec, keys[x % n].key, 14);
        errors += !c.call("30");
        ++reads;
      }
    }
    now = wall_us();
  }
  double took = static_cast<double>(now - start) / 1e6;
  c.call("90");
  std::printf("ops %zu reads %zu rewrites %zu errors %zu seconds %.3f\n",
              reads + rewrites, reads, rewrites, errors, took);
  return 0;
}

int usage(const char* me) {
  std::fprintf(stderr,
               "usage: %s load N KEYFILE DIR/ | run read|rewrite|mix WORKER "
               "WORKERS START_US SECONDS N KEYFILE DIR/\n",
               me);
  return 2;
}

std::string as_dir(const char* d) {
  std::string dir = d;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "load") == 0) {
    size_t n = std::strtoull(argv[2], nullptr, 10);
    return load(claim_keys::load(argv[3], n), as_dir(argv[4]));
  }
  if (argc != 10 || std::strcmp(argv[1], "run") != 0) return usage(argv[0]);
  Mode mode;
  if (std::strcmp(argv[2], "read") == 0)
    mode = Mode::kRead;
  else if (std::strcmp(argv[2], "rewrite") == 0)
    mode = Mode::kRewrite;
  else if (std::strcmp(argv[2], "mix") == 0)
    mode = Mode::kMix;
  else
    return usage(argv[0]);
  size_t worker = std::strtoull(argv[3], nullptr, 10);
  size_t workers = std::strtoull(argv[4], nullptr, 10);
  long long start = std::strtoll(argv[5], nullptr, 10);
  double seconds = std::strtod(argv[6], nullptr);
  size_t n = std::strtoull(argv[7], nullptr, 10);
  if (workers == 0 || worker >= workers || worker >= n) return usage(argv[0]);
  return work(mode, worker, workers, start, seconds,
              claim_keys::load(argv[8], n), as_dir(argv[9]));
}
