// The claim-file workload of bench/compare on bare libpq prepared
// statements (bench/pg_floor.h): the floor under the library's rows on a
// PostgreSQL server, on the same keys and the same record shape as
// compare_direct. synchronous_commit as KALVOIO_SYNC says (off: off;
// otherwise on), as the library sets it.
// Usage: compare_pg N KEYFILE URI
// Prints "op microseconds-per-op".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/pg_floor.h"
#include "claim_keys.h"

namespace {

using claim_keys::kAltAt;
using claim_keys::Key;
using claim_keys::kRecLen;
using claim_keys::now_us;
using claim_keys::show;
using kalvoio::bench::PgFloor;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s N KEYFILE URI\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::vector<Key> keys = claim_keys::load(argv[2], n);
  const char* sync = std::getenv("KALVOIO_SYNC");
  PgFloor floor(argv[3], !(sync && std::strcmp(sync, "off") == 0));
  char rec[kRecLen], alt[16];
  std::memset(rec, 'x', sizeof rec);
  int errors = 0;

  uint64_t seq = 1;
  double t0 = now_us();
  for (const Key& k : keys) {
    std::memcpy(rec, k.key, 14);
    std::memcpy(rec + kAltAt, k.alt, 8);
    std::memcpy(alt, k.alt, 8);
    kalvoio::bench::put_be64(alt + 8, seq);
    floor.insert({k.key, 14}, seq++, {alt, sizeof alt}, {rec, kRecLen});
  }
  show("write", t0, now_us(), n);

  t0 = now_us();
  for (size_t i = n; i-- > 0;)
    errors += !floor.get({keys[i].key, 14}, rec, kRecLen);
  show("read-key", t0, now_us(), n);

  std::string last;
  size_t reads = 0;
  t0 = now_us();
  while (floor.next(&last, rec, kRecLen)) ++reads;
  show("read-next", t0, now_us(), reads);
  errors += reads != n;

  // From the group's value (before every entry of the group) through the
  // group, ending on the first entry past it, as the library's browse does.
  reads = 0;
  t0 = now_us();
  for (size_t i = 0; i < n; i += 100) {
    last.assign(keys[i].alt, 8);
    while (floor.next_alt(&last, rec, kRecLen) &&
           std::memcmp(last.data(), keys[i].alt, 8) == 0)
      ++reads;
  }
  show("alt-browse", t0, now_us(), reads);

  t0 = now_us();
  for (size_t i = 0; i < n; ++i) {
    const Key& k = keys[i];
    floor.lock(i + 1);
    errors += !floor.get({k.key, 14}, rec, kRecLen);
    rec[14] = 'y';
    floor.put({k.key, 14}, {rec, kRecLen});
    floor.unlock(i + 1);
  }
  show("rewrite-locked", t0, now_us(), n);
  if (errors) std::fprintf(stderr, "compare_pg: %d errors\n", errors);
  return errors ? 1 : 0;
}
