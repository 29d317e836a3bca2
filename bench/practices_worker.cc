// One program of a practice in the many-practices benchmark
// (bench/practices.cc starts them). It calls CLAIMIO and CUSTIO on the
// storage KALVOIO_STORAGE names (its practice's database, as the
// practice's application role).
//
//   practices_worker load N DIR/
//       creates CLAIM.DAT in DIR/ with N claims (keys C0000000000000..,
//       groups of a hundred on the alternate key) and CUSTOMER.DAT with
//       its counters at 0
//   practices_worker run WORKER WORKERS N CALLS SECONDS ROUND DIR/
//       opens CLAIM.DAT for input and output, writes one byte to fd 3
//       (ready), waits for the end of its standard input (the common
//       start), then makes CALLS calls, or as many as SECONDS allow, one
//       drawn at random for each, in these shares:
//         50 %  read by prime key ("30"), a key drawn from all N
//         20 %  read next ("31") from where the last read left off
//         10 %  write ("40") of a new claim of this program's own
//         15 %  locked rewrite ("50") of this program's own records, those
//               with index WORKER modulo WORKERS, in turn
//          5 %  a number from CUSTIO ("85")
//       It prints "done CALLS errors E seconds S", one line "OP MICROS"
//       for each call (OP: key next write rewrite number), and a line
//       "got NUMBER" for each number CUSTIO handed out, and a line
//       "error OP RC STATUS" for each call that did not answer "000"
//       (read next at the end of the file, "008"/"10", is no error: the
//       next read next is then a read by key).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kalvoio.h"

namespace {

constexpr size_t kClaimLen = 384, kAltAt = 342, kCustLen = 1120;

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 +
         static_cast<double>(ts.tv_nsec) / 1e3;
}

// A control block and a record area for one entry.
struct Entry {
  kalvoio_entry_fn fn;
  char ctl[700];
  char rec[kCustLen];
  Entry(kalvoio_entry_fn f, const std::string& dir) : fn(f) {
    std::memset(ctl, ' ', sizeof ctl);
    std::memset(ctl + 536, 'C', 80);
    std::memcpy(ctl + 320, dir.data(), dir.size() < 36 ? dir.size() : 36);
    std::memset(rec, 'x', sizeof rec);
  }
  bool call(const char* code) {
    std::memcpy(ctl + 46, "000", 3);
    std::memcpy(ctl + 70, code, 2);
    fn(ctl, rec);
    return std::memcmp(ctl + 46, "000", 3) == 0;
  }
  bool answered(const char* rc, const char* status) const {
    return std::memcmp(ctl + 46, rc, 3) == 0 &&
           std::memcmp(ctl + 52, status, 2) == 0;
  }
};

void claim_key(size_t i, char* rec) {
  char b[48];
  std::snprintf(b, sizeof b, "C%013zu%08zu", i, i / 100);
  std::memcpy(rec, b, 14);
  std::memcpy(rec + kAltAt, b + 14, 8);
}

int load(size_t n, const std::string& dir) {
  Entry c(CLAIMIO, dir);
  if (!c.call("15") || !c.call("11")) {
    std::fprintf(stderr, "practices_worker: create %sCLAIM.DAT: %.3s/%.2s\n",
                 dir.c_str(), c.ctl + 46, c.ctl + 52);
    return 1;
  }
  size_t errors = 0;
  for (size_t i = 0; i < n; ++i) {
    claim_key(i, c.rec);
    errors += !c.call("40");
  }
  c.call("90");
  Entry u(CUSTIO, dir);
  std::memset(u.rec, ' ', kCustLen);
  std::memcpy(u.rec + 168, "00000000000000000000", 20);  // both counters
  std::memcpy(u.rec + 1096, "0101", 4);                  // increments 1
  errors += !u.call("40");
  if (errors) std::fprintf(stderr, "practices_worker: %zu errors\n", errors);
  return errors ? 1 : 0;
}

int run(size_t worker, size_t workers, size_t n, size_t calls, double seconds,
        int round, const std::string& dir) {
  Entry c(CLAIMIO, dir), u(CUSTIO, dir);
  if (!c.call("11")) {
    std::fprintf(stderr, "practices_worker: open: %.3s/%.2s\n", c.ctl + 46,
                 c.ctl + 52);
    return 1;
  }
  std::memset(u.rec, ' ', kCustLen);
  // Ready; then the start: the end of standard input.
  if (::write(3, "r", 1) != 1) return 1;
  char b;
  while (::read(0, &b, 1) > 0) {
  }

  enum Op { kKey, kNext, kWrite, kRewrite, kNumber };
  static const char* const kName[] = {"key", "next", "write", "rewrite",
                                      "number"};
  struct Done {
    Op op;
    float us;
  };
  std::vector<Done> done;
  done.reserve(calls);
  std::vector<unsigned long long> numbers;  // handed out by "85"
  struct Failure {
    Op op;
    char rc[4], status[3];
  };
  std::vector<Failure> failures;
  const size_t own = (n - worker + workers - 1) / workers;
  size_t next_own = 0, written = 0;
  unsigned long long x = 1 + worker * 7919 + static_cast<unsigned>(round) * 31;
  bool at_end = false;
  char mark = 'a';
  const double t0 = now_us(), end = t0 + seconds * 1e6;
  double t = t0;
  for (size_t i = 0; i < calls && t < end; ++i) {
    x = x * 16807 % 2147483647;
    const unsigned d = static_cast<unsigned>(x % 100);
    Op op = d < 50   ? kKey
            : d < 70 ? kNext
            : d < 80 ? kWrite
            : d < 95 ? kRewrite
                     : kNumber;
    if (op == kNext && at_end) op = kKey;
    Entry& e = op == kNumber ? u : c;
    const char* code = "30";
    switch (op) {
      case kKey:
        x = x * 16807 % 2147483647;
        claim_key(x % n, c.rec);
        break;
      case kNext:
        code = "31";
        break;
      case kWrite: {
        // A new claim of this program's own: W, the round, the worker,
        // a serial.
        char k[48];
        std::snprintf(k, sizeof k, "W%02d%01zu%010zu", round % 100, worker % 10,
                      written++);
        std::memcpy(c.rec, k, 14);
        std::memcpy(c.rec + kAltAt, "W0000000", 8);
        code = "40";
        break;
      }
      case kRewrite:
        claim_key(worker + next_own * workers, c.rec);
        next_own = (next_own + 1) % own;
        c.rec[14] = mark;
        mark = mark == 'z' ? 'a' : static_cast<char>(mark + 1);
        code = "50";
        break;
      case kNumber:
        code = "85";
        break;
    }
    const double s = now_us();
    bool ok = e.call(code);
    t = now_us();
    done.push_back({op, static_cast<float>(t - s)});
    if (op == kKey || op == kNext) at_end = false;
    if (op == kNext && e.answered("008", "10")) {
      at_end = true;
      ok = true;
    }
    if (ok && op == kNumber)
      numbers.push_back(
          std::strtoull(std::string(u.rec + 168, 10).c_str(), nullptr, 10));
    if (!ok) {
      Failure f{op, {}, {}};
      std::memcpy(f.rc, e.ctl + 46, 3);
      std::memcpy(f.status, e.ctl + 52, 2);
      failures.push_back(f);
    }
  }
  const double took = (t - t0) / 1e6;
  c.call("90");
  std::printf("done %zu errors %zu seconds %.3f\n", done.size(),
              failures.size(), took);
  for (const Done& d : done) std::printf("%s %.1f\n", kName[d.op], d.us);
  for (unsigned long long v : numbers) std::printf("got %llu\n", v);
  for (const Failure& f : failures)
    std::printf("error %s %s %s\n", kName[f.op], f.rc, f.status);
  return 0;
}

int usage(const char* me) {
  std::fprintf(stderr,
               "usage: %s load N DIR/ | run WORKER WORKERS N CALLS SECONDS "
               "ROUND DIR/\n",
               me);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "load") == 0)
    return load(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (argc != 9 || std::strcmp(argv[1], "run") != 0) return usage(argv[0]);
  size_t worker = std::strtoull(argv[2], nullptr, 10);
  size_t workers = std::strtoull(argv[3], nullptr, 10);
  size_t n = std::strtoull(argv[4], nullptr, 10);
  if (workers == 0 || worker >= workers || worker >= n) return usage(argv[0]);
  return run(worker, workers, n, std::strtoull(argv[5], nullptr, 10),
             std::strtod(argv[6], nullptr), std::atoi(argv[7]), argv[8]);
}
