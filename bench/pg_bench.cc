// The engine on a PostgreSQL server against bare libpq prepared statements
// on the same table layout, on a throwaway server this program starts
// (fsync on, synchronous_commit on: KALVOIO_SYNC=full), over the Unix
// socket and over TCP loopback.
//
// The claim file's shape: 384-byte records, a 14-byte prime key, an
// 8-byte alternate key with duplicates. Work per row, N records:
//   write           N writes in random key order
//   read-key        N reads by random prime key
//   read-next       every record with read next from the start
//   rewrite-locked  N locked rewrites: read with lock, rewrite, release
//   read-next, read ahead  the browse again on an input open without
//                   record locks (no writer can be beside it), against the
//                   same keyset floor
// The floor (bench/pg_floor.h) does what each needs and no more: one
// INSERT; one point SELECT; one keyset SELECT (k0 > last ORDER BY k0
// LIMIT 1); and pg_try_advisory_lock, SELECT, UPDATE, pg_advisory_unlock.
//
// Scaling: 8 processes (this program again, as workers) on 8 connections
// doing locked rewrites of records of their own for a few seconds, against
// pgbench's prepared UPDATE of the same records of the floor's table, 8
// clients.
//
// Usage: pg_bench [N] (10000). Prints a table in microseconds per
// operation (the median of three rounds), then the scaling in operations
// per second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/pg_floor.h"
#include "engine/file.h"
#include "tests/pg_server.h"
#include "tests/support/process.h"

using namespace kalvoio;
using engine::File;
using engine::FileDef;
using engine::OpenMode;

namespace {

constexpr uint32_t kLen = 384;
constexpr size_t kKey = 14, kAlt = 8, kAltOff = 14;

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string key_of(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "%014d", n);
  return b;
}

void make_record(int n, char* r) {
  std::memset(r, 'x', kLen);
  std::memcpy(r, key_of(n).data(), kKey);
  char alt[16];
  std::snprintf(alt, sizeof alt, "%08d", n / 100);  // groups of 100
  std::memcpy(r + kAltOff, alt, kAlt);
}

struct Row {
  double write = 0, read_key = 0, read_next = 0, rewrite = 0;
  double browse = 0;  // engine: read next on an input open without locks
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const char* what) {
  std::fprintf(stderr, "pg_bench: %s\n", what);
  std::exit(1);
}

// ------------------------------------------------------------- engine

// The claim file's definition, its path area on `path` (which must
// outlive it).
FileDef claim_def(const std::string& path) {
  FileDef d;
  d.organisation = engine::Organisation::kIndexed;
  d.record_length = kLen;
  d.key_count = 2;
  d.keys[0] = {0, static_cast<uint16_t>(kKey), false};
  d.keys[1] = {static_cast<uint16_t>(kAltOff), static_cast<uint16_t>(kAlt),
               true};
  d.lock_mode = engine::LockMode::kManual;
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

Row run_engine(const std::string& dir, int n, const std::vector<int>& order,
               int round) {
  std::string path = dir + "/CLAIM" + std::to_string(round) + ".DAT";
  FileDef d = claim_def(path);
  File f;
  char r[kLen];
  Row row;
  if (!f.open(d, OpenMode::kOutput).ok()) die("engine open output");
  double t0 = now_us();
  for (int i : order) {
    make_record(i, r);
    if (!f.write(r).ok()) die("engine write");
  }
  row.write = (now_us() - t0) / n;
  f.close();
  if (!f.open(d, OpenMode::kInputOutput).ok()) die("engine open");
  t0 = now_us();
  for (int i : order) {
    std::memcpy(r, key_of(i).data(), kKey);
    if (!f.read(0, r).ok()) die("engine read");
  }
  row.read_key = (now_us() - t0) / n;
  f.close();
  if (!f.open(d, OpenMode::kInputOutput).ok()) die("engine open");
  t0 = now_us();
  int got = 0;
  while (f.read_next(r).ok()) ++got;
  row.read_next = (now_us() - t0) / n;
  if (got != n) die("engine read next count");
  t0 = now_us();
  for (int i : order) {
    std::memcpy(r, key_of(i).data(), kKey);
    if (!f.read(0, r, true).ok()) die("engine locked read");
    r[100] = static_cast<char>('a' + round);
    if (!f.rewrite(r).is_class0()) die("engine rewrite");
    f.release_locks();
  }
  row.rewrite = (now_us() - t0) / n;
  f.close();
  // An input open without record locks allows no writers beside it: its
  // browse reads ahead.
  FileDef ro = d;
  ro.lock_mode = engine::LockMode::kNone;
  if (!f.open(ro, OpenMode::kInput).ok()) die("engine open input");
  t0 = now_us();
  got = 0;
  while (f.read_next(r).ok()) ++got;
  row.browse = (now_us() - t0) / n;
  if (got != n) die("engine browse count");
  f.close();
  return row;
}

// ------------------------------------------------------------- floor

Row run_floor(const std::string& uri, int n, const std::vector<int>& order,
              int round) {
  bench::PgFloor floor(uri, true);
  using Bytes = bench::PgFloor::Bytes;
  char r[kLen], alt[kAlt + 8];
  Row row;
  double t0 = now_us();
  uint64_t seq = 1;
  for (int i : order) {
    make_record(i, r);
    std::memcpy(alt, r + kAltOff, kAlt);
    bench::put_be64(alt + kAlt, seq + 1);
    floor.insert({r, kKey}, seq, {alt, sizeof alt}, {r, kLen});
    seq += 2;
  }
  row.write = (now_us() - t0) / n;
  t0 = now_us();
  for (int i : order) {
    std::string k = key_of(i);
    if (!floor.get(Bytes{k.data(), kKey}, r, kLen)) die("floor get");
  }
  row.read_key = (now_us() - t0) / n;
  t0 = now_us();
  std::string last;
  int got = 0;
  while (floor.next(&last, r, kLen)) ++got;
  row.read_next = (now_us() - t0) / n;
  if (got != n) die("floor next count");
  t0 = now_us();
  for (int i : order) {
    std::string k = key_of(i);
    const uint64_t lock_id = (uint64_t{1} << 40) + i;
    floor.lock(lock_id);
    floor.get({k.data(), kKey}, r, kLen);
    r[100] = static_cast<char>('a' + round);
    floor.put({k.data(), kKey}, {r, kLen});
    floor.unlock(lock_id);
  }
  row.rewrite = (now_us() - t0) / n;
  return row;
}

// A worker: locked rewrites of records FIRST.. FIRST+COUNT-1, in turn, for
// SECONDS; prints how many it made.
int worker(const std::string& path, int first, int count, double seconds) {
  std::string p = path;
  FileDef d = claim_def(p);
  File f;
  if (!f.open(d, OpenMode::kInputOutput).ok()) die("worker open");
  char r[kLen];
  long done = 0;
  const double end = now_us() + seconds * 1e6;
  for (int i = 0; now_us() < end; i = (i + 1) % count) {
    std::memcpy(r, key_of(first + i).data(), kKey);
    if (!f.read(0, r, true).ok()) die("worker locked read");
    r[200] = static_cast<char>('a' + (done % 26));
    if (!f.rewrite(r).is_class0()) die("worker rewrite");
    f.release_locks();
    ++done;
  }
  f.close();
  std::printf("%ld\n", done);
  return 0;
}

// Operations per second of 8 workers on 8 connections.
double scaling(const char* self, const std::string& path, int per_worker,
               double seconds) {
  constexpr int kWorkers = 8;
  std::vector<std::unique_ptr<kalvoio::test_support::Helper>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::make_unique<kalvoio::test_support::Helper>(
        self, std::vector<std::string>{
                  "worker", path, std::to_string(w * per_worker),
                  std::to_string(per_worker), std::to_string(seconds)}));
    if (workers.back()->pid() < 0) die("spawn");
  }
  long total = 0;
  for (auto& worker : workers) {
    std::string line;
    const bool got = worker->next_line(&line, 24 * 3600 * 1000);
    worker->close_input();
    worker->reap(true);
    if (!got || worker->exit_code() != 0) die("worker");
    total += std::atol(line.c_str());
  }
  return total / seconds;
}

// pgbench's prepared UPDATE of the floor table's records, 8 clients.
double pgbench_rate(const testing::PgServer& server, const std::string& table,
                    int records, double seconds) {
  std::string script = server.directory() + "/update.sql";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) die("pgbench script");
  std::fprintf(f,
               "\\set k random(0, %d)\n"
               "UPDATE %s SET rec = rec WHERE k0 = "
               "convert_to(lpad(:k::text, 14, '0'), 'UTF8');\n",
               records - 1, table.c_str());
  std::fclose(f);
  std::string cmd =
      "/usr/lib/postgresql/15/bin/pgbench -n -M prepared -c 8 "
      "-j 8 -T " +
      std::to_string(static_cast<int>(seconds)) + " -h " + server.directory() +
      " -p " + std::to_string(server.port()) + " -U kalvoio_app -f " + script +
      " kalvoio 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) die("pgbench");
  char line[512];
  double tps = 0;
  while (std::fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "tps = ", 6) == 0) tps = std::atof(line + 6);
  }
  pclose(p);
  return tps;
}

void print(const char* what, const Row& e, const Row& f) {
  auto cell = [](double a, double b) {
    char s[64];
    std::snprintf(s, sizeof s, "%.1f / %.1f (%.2f×)", a, b, a / b);
    return std::string(s);
  };
  std::printf(
      "| %s | %s | %s | %s | %s | %s |\n", what, cell(e.write, f.write).c_str(),
      cell(e.read_key, f.read_key).c_str(),
      cell(e.read_next, f.read_next).c_str(),
      cell(e.browse, f.read_next).c_str(), cell(e.rewrite, f.rewrite).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "worker") == 0)
    return worker(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                  std::atof(argv[5]));
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string why = testing::PgServer::unavailable();
  if (!why.empty()) die(why.c_str());
  testing::PgServer server;
  server.set_fsync(true);
  if (!server.start(true, true, &why)) die(why.c_str());
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);

  std::printf(
      "N = %d; microseconds per operation, engine / bare libpq (ratio), "
      "median of 3 rounds; synchronous_commit on, fsync on\n\n",
      n);
  std::printf(
      "| connection | write | read-key | read-next | read-next, read ahead "
      "| rewrite-locked |\n"
      "|---|---|---|---|---|---|\n");
  int round = 0;
  for (bool tcp : {false, true}) {
    std::string uri = server.uri(tcp);
    setenv("KALVOIO_STORAGE", uri.c_str(), 1);
    setenv("KALVOIO_SYNC", "full", 1);
    engine::reload_settings_for_tests();
    std::string failed;
    if (!engine::make_directory("/bench", &failed).ok()) die(failed.c_str());
    std::vector<Row> es, fs;
    for (int k = 0; k < 3; ++k, ++round) {
      es.push_back(run_engine("/bench", n, order, round));
      fs.push_back(run_floor(uri, n, order, round));
    }
    auto med = [](const std::vector<Row>& v) {
      Row m;
      std::vector<double> a, b, c, d, e;
      for (const Row& r : v) {
        a.push_back(r.write);
        b.push_back(r.read_key);
        c.push_back(r.read_next);
        d.push_back(r.rewrite);
        e.push_back(r.browse);
      }
      m.browse = median(e);
      m.write = median(a);
      m.read_key = median(b);
      m.read_next = median(c);
      m.rewrite = median(d);
      return m;
    };
    print(tcp ? "TCP loopback" : "Unix socket", med(es), med(fs));
  }

  // Scaling, on the Unix socket: the records of the first round's file
  // (N of them), an eighth to each worker.
  setenv("KALVOIO_STORAGE", server.uri(false).c_str(), 1);
  constexpr double kSeconds = 5;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) die("readlink");
  self[len] = '\0';
  double ours = scaling(self, "/bench/CLAIM0.DAT", n / 8, kSeconds);
  double theirs = pgbench_rate(server, bench::PgFloor::kTable, n, kSeconds);
  std::printf(
      "\n8 processes, locked rewrites of records of their own: %.0f/s; "
      "pgbench's prepared UPDATE, 8 clients: %.0f/s (%.2f×)\n",
      ours, theirs, theirs / ours);
  return 0;
}
