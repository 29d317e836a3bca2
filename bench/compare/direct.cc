// The claim-file workload from C++: through the library's CLAIMIO entry
// ("claimio"), or on bare LMDB with the same storage shape ("lmdb": a prime
// key database and an alternate key database, one transaction per change,
// the floor under any engine built on it).
// Usage: compare_direct claimio|lmdb N KEYFILE DATADIR/
// Prints "op microseconds-per-op".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bare_lmdb.h"
#include "claim_keys.h"
#include "kalvoio.h"

namespace {

using claim_keys::Key;
using claim_keys::now_us;
using claim_keys::show;

// Failed CLAIMIO calls, plus one when the sequential read returns the wrong number of records; any
// nonzero count makes run_claimio return 1.
int errors = 0;

// With COMPARE_PROGRESS=K, every K-th write prints the writes done and the
// seconds since the phase began to stderr: at 10^7 records a phase that
// slows down shows where.
size_t progress_every() {
  // Unset or not a number gives 0, which progress() tests before its modulo, so 0 means no
  // progress lines and no division by zero.
  const char* p = std::getenv("COMPARE_PROGRESS");
  return p ? std::strtoull(p, nullptr, 10) : 0;
}

void progress(size_t done, size_t every, double t0) {
  if (every && done % every == 0)
    std::fprintf(stderr, "progress write %zu %.1f s\n", done,
                 (now_us() - t0) / 1e6);
}

using bare_lmdb::keep;

using claim_keys::Claimio;

// Runs the phases on one open file in a fixed order: the reads and rewrites need the records that
// the write phase stored.
int run_claimio(const std::vector<Key>& keys, const std::string& dir) {
  Claimio c(dir);
  size_t n = keys.size();
  c.call("15");
  if (!c.call("11")) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  const size_t every = progress_every();
  size_t done = 0;
  double t0 = now_us();
  for (const Key& k : keys) {
    std::memcpy(c.rec, k.key, 14);
    std::memcpy(c.rec + 342, k.alt, 8);
    errors += !c.call("40");
    progress(++done, every, t0);
  }
  show("write", t0, now_us(), n);
  t0 = now_us();
  // Reads in the reverse of the write order, so the last record written is read first; the test
  // before the decrement keeps the unsigned index from wrapping, also when n is 0.
  for (size_t i = n; i-- > 0;) {
    std::memcpy(c.rec, keys[i].key, 14);
    errors += !c.call("30");
  }
  show("read-key", t0, now_us(), n);
  // Fourteen zero bytes sort below every key, as the keys begin with 'C', so the browse starts at
  // the first record.
  std::memset(c.rec, 0, 14);
  c.call("20");
  size_t reads = 0;
  t0 = now_us();
  while (c.call("31")) ++reads;
  show("read-next", t0, now_us(), reads);
  // The loop above ends on any status but "000", so only the count tells a complete pass from one
  // that stopped early.
  errors += reads != n;
  reads = 0;
  t0 = now_us();
  // Takes the group of every 100th key in the shuffled list, so a group can come up twice or not
  // at all. The read that leaves a group is timed but not counted: 100 records take 101 calls.
  for (size_t i = 0; i < n; i += 100) {
    std::memcpy(c.rec + 342, keys[i].alt, 8);
    c.call("21");
    while (c.call("31") && std::memcmp(c.rec + 342, keys[i].alt, 8) == 0)
      ++reads;
  }
  show("alt-browse", t0, now_us(), reads);
  t0 = now_us();
  for (const Key& k : keys) {
    std::memcpy(c.rec, k.key, 14);
    // The buffer still holds the last record browsed, so the key's own group is put back before
    // the rewrite.
    std::memcpy(c.rec + 342, k.alt, 8);
    c.rec[14] = 'y';
    errors += !c.call("50");
  }
  show("rewrite-locked", t0, now_us(), n);
  c.call("90");
  return errors ? 1 : 0;
}

int run_lmdb(const std::vector<Key>& keys, const std::string& dir) {
  MDB_dbi k0, k1;
  MDB_env* env = bare_lmdb::create(dir, &k0, &k1);
  size_t n = keys.size();
  char rec[bare_lmdb::kRecLen];
  std::memset(rec, 'x', sizeof rec);
  // Goes into the k1 key behind the group value, so the hundred records of a group get distinct
  // keys, in the order written.
  uint64_t seq = 1;
  const size_t every = progress_every();
  size_t done = 0;
  double t0 = now_us();
  for (const Key& k : keys) {
    bare_lmdb::write(env, k0, k1, rec, k, seq++);
    progress(++done, every, t0);
  }
  show("write", t0, now_us(), n);
  MDB_txn* r;
  CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &r));
  // A reset gives up the snapshot but keeps the handle; each read below renews it and resets it
  // again, and so pays for a transaction of its own.
  mdb_txn_reset(r);
  char out[384];
  t0 = now_us();
  for (size_t i = n; i-- > 0;) {
    CHECK(mdb_txn_renew(r));
    MDB_val pk{14, const_cast<char*>(keys[i].key)}, v;
    CHECK(mdb_get(r, k0, &pk, &v));
    std::memcpy(out, static_cast<char*>(v.mv_data) + 16, 384);
    keep(out);
    mdb_txn_reset(r);
  }
  show("read-key", t0, now_us(), n);
  MDB_cursor* c = nullptr;
  char last[16] = {};
  size_t lastlen = 0, reads = 0;
  t0 = now_us();
  for (;;) {
    CHECK(mdb_txn_renew(r));
    if (!c)
      CHECK(mdb_cursor_open(r, k0, &c));
    else
      CHECK(mdb_cursor_renew(r, c));
    MDB_val k{lastlen, last}, v;
    int rc = lastlen ? mdb_cursor_get(c, &k, &v, MDB_SET_RANGE)
                     : mdb_cursor_get(c, &k, &v, MDB_FIRST);
    // MDB_SET_RANGE lands on the key read last if it is still there, and only then is a step
    // needed; otherwise the cursor is already on the next one.
    if (rc == 0 && lastlen && k.mv_size == lastlen &&
        std::memcmp(k.mv_data, last, lastlen) == 0)
      rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    if (rc != 0) {
      mdb_txn_reset(r);
      break;
    }
    std::memcpy(out, static_cast<char*>(v.mv_data) + 16, 384);
    keep(out);
    // The key is copied out before the reset, because LMDB's pointers into the map hold only while
    // the transaction lasts.
    std::memcpy(last, k.mv_data, k.mv_size);
    lastlen = k.mv_size;
    ++reads;
    mdb_txn_reset(r);
  }
  show("read-next", t0, now_us(), reads);
  MDB_cursor* ac = nullptr;
  reads = 0;
  t0 = now_us();
  for (size_t i = 0; i < n; i += 100) {
    // Each read repositions from its kept key, as an engine must.
    char pos[16];
    // The first search has only the 8-byte group value, which sorts before the 16-byte keys that
    // begin with it, so it finds the group's first entry. Later searches use the full key of the
    // entry just read and step past it.
    std::memcpy(pos, keys[i].alt, 8);
    size_t poslen = 8;
    bool first = true;
    for (;;) {
      CHECK(mdb_txn_renew(r));
      if (!ac)
        CHECK(mdb_cursor_open(r, k1, &ac));
      else
        CHECK(mdb_cursor_renew(r, ac));
      MDB_val k{poslen, pos}, v;
      int rc = mdb_cursor_get(ac, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && !first) rc = mdb_cursor_get(ac, &k, &v, MDB_NEXT);
      if (rc != 0 || std::memcmp(k.mv_data, keys[i].alt, 8) != 0) {
        mdb_txn_reset(r);
        break;
      }
      MDB_val rv;
      // The k1 entry's value is the prime key, so each record read by group costs a second lookup,
      // in k0.
      CHECK(mdb_get(r, k0, &v, &rv));
      std::memcpy(out, static_cast<char*>(rv.mv_data) + 16, 384);
      keep(out);
      std::memcpy(pos, k.mv_data, 16);
      poslen = 16;
      first = false;
      ++reads;
      mdb_txn_reset(r);
    }
  }
  show("alt-browse", t0, now_us(), reads);
  t0 = now_us();
  // The read transaction is reset by now, so it pins no old pages while these write transactions
  // run and a full map can be resized.
  for (const Key& k : keys) bare_lmdb::rewrite(env, k0, rec, k.key);
  show("rewrite-locked", t0, now_us(), n);
  // LMDB wants cursors of a read-only transaction closed explicitly, and cursors and transactions
  // gone before the environment closes. With n of 0 the group loop never opens its cursor.
  if (c) mdb_cursor_close(c);
  if (ac) mdb_cursor_close(ac);
  mdb_txn_abort(r);
  mdb_env_close(env);
  return 0;
}

}  // namespace

// One fdatasync of a 4 KiB write, averaged over `count` rounds.
int measure_fsync(size_t count, const std::string& dir) {
  std::string path = dir + "fsync.tmp";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 2;
  char block[4096];
  std::memset(block, 'f', sizeof block);
  double t0 = now_us();
  for (size_t i = 0; i < count; ++i) {
    // Each round overwrites the same 4 KiB, so the file grows only in the first; the fflush hands
    // the block to the kernel, without which fdatasync would find nothing new to write.
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(block, 1, sizeof block, f);
    std::fflush(f);
    fdatasync(fileno(f));
  }
  show("fsync", t0, now_us(), count);
  std::fclose(f);
  std::remove(path.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "keys") == 0)
    return claim_keys::make(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "fsync") == 0)
    return measure_fsync(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s claimio|lmdb N KEYFILE DATADIR/ | keys N FILE | "
                 "fsync COUNT DIR/\n",
                 argv[0]);
    return 2;
  }
  size_t n = std::strtoull(argv[2], nullptr, 10);
  std::vector<Key> keys = claim_keys::load(argv[3], n);
  std::string dir = argv[4];
  // File names are appended to the directory as is, so "/tmp/x" must become "/tmp/x/" to give
  // "/tmp/x/BARE.DAT".
  if (dir.empty() || dir.back() != '/') dir += '/';
  if (std::strcmp(argv[1], "claimio") == 0) return run_claimio(keys, dir);
  if (std::strcmp(argv[1], "lmdb") == 0) return run_lmdb(keys, dir);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
