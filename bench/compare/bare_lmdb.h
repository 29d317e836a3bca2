// The claim-file workload on bare LMDB, as the benchmark programs lay it
// out: BARE.DAT with a prime-key database k0 (the 14-byte key, the record
// behind a 16-byte header) and an alternate-key database k1 (the 8-byte
// value and a big-endian sequence number, naming the prime key), one
// transaction per change. The floor under any engine built on LMDB.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "claim_keys.h"

#define CHECK(x)                                               \
  do {                                                         \
    int rc_ = (x);                                             \
    if (rc_ != 0 && rc_ != MDB_NOTFOUND) {                     \
      std::fprintf(stderr, "%s: %s\n", #x, mdb_strerror(rc_)); \
      std::exit(1);                                            \
    }                                                          \
  } while (0)

namespace bare_lmdb {

// A stored record: a 16-byte header, then the claim record.
constexpr size_t kRecLen = claim_keys::kRecLen + 16;

// Keeps the compiler from dropping a copy or a read whose result nothing
// uses: the floor reads every record, as any engine must.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// One write transaction running `body`; a full map is doubled and the
// transaction run again, as the engine does.
template <typename Body>
void in_txn(MDB_env* env, Body body) {
  for (;;) {
    MDB_txn* t;
    CHECK(mdb_txn_begin(env, nullptr, 0, &t));
    int rc = body(t);
    if (rc == 0) {
      rc = mdb_txn_commit(t);
    } else {
      mdb_txn_abort(t);
    }
    if (rc == MDB_MAP_FULL) {
      MDB_envinfo info;
      mdb_env_info(env, &info);
      CHECK(mdb_env_set_mapsize(env, info.me_mapsize * 2));
      continue;
    }
    CHECK(rc);
    return;
  }
}

// Opens the file at `path` (made when missing) as the engine opens its
// files: the map written in place (MDB_WRITEMAP) from a modest size,
// doubled when full, without read-ahead (MDB_NORDAHEAD); no sync with
// KALVOIO_SYNC=off. COMPARE_WRITEMAP=0: the commit writes the changed
// pages instead, into a map as large as it will need; COMPARE_RDAHEAD=1
// leaves read-ahead on.
inline MDB_env* open(const std::string& path, MDB_dbi* k0, MDB_dbi* k1) {
  const char* sync = std::getenv("KALVOIO_SYNC");
  const bool nosync = sync && std::strcmp(sync, "off") == 0;
  const char* wm = std::getenv("COMPARE_WRITEMAP");
  const bool writemap = !wm || std::strcmp(wm, "0") != 0;
  const char* ra = std::getenv("COMPARE_RDAHEAD");
  const bool readahead = ra && std::strcmp(ra, "1") == 0;
  MDB_env* env;
  CHECK(mdb_env_create(&env));
  mdb_env_set_maxdbs(env, 4);
  mdb_env_set_mapsize(env, writemap ? size_t{32} << 20 : size_t{64} << 30);
  CHECK(mdb_env_open(env, path.c_str(),
                     MDB_NOSUBDIR | MDB_NOTLS | (nosync ? MDB_NOSYNC : 0) |
                         (writemap ? MDB_WRITEMAP : 0) |
                         (readahead ? 0 : MDB_NORDAHEAD),
                     0664));
  MDB_txn* txn;
  CHECK(mdb_txn_begin(env, nullptr, 0, &txn));
  CHECK(mdb_dbi_open(txn, "k0", MDB_CREATE, k0));
  CHECK(mdb_dbi_open(txn, "k1", MDB_CREATE, k1));
  CHECK(mdb_txn_commit(txn));
  return env;
}

// BARE.DAT of `dir` made anew (empty), opened.
inline MDB_env* create(const std::string& dir, MDB_dbi* k0, MDB_dbi* k1) {
  const std::string path = dir + "BARE.DAT";
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  return open(path, k0, k1);
}

// Writes the record of `k` (into `rec`, kRecLen bytes, whose other bytes
// stay) with alternate-key sequence number `seq`, in one transaction.
inline void write(MDB_env* env, MDB_dbi k0, MDB_dbi k1, char* rec,
                  const claim_keys::Key& k, uint64_t seq) {
  std::memcpy(rec + 16, k.key, 14);
  std::memcpy(rec + 16 + claim_keys::kAltAt, k.alt, 8);
  const uint64_t s = __builtin_bswap64(seq);
  in_txn(env, [&](MDB_txn* t) {
    MDB_val pk{14, const_cast<char*>(k.key)}, v{kRecLen, rec};
    int rc = mdb_put(t, k0, &pk, &v, MDB_NOOVERWRITE);
    if (rc != 0) return rc;
    char ak[16];
    std::memcpy(ak, k.alt, 8);
    std::memcpy(ak + 8, &s, 8);
    MDB_val akv{16, ak};
    return mdb_put(t, k1, &akv, &pk, 0);
  });
}

// A locked rewrite's floor: the record of `key` read and put back changed
// (its first data byte), in one transaction; `rec` holds kRecLen bytes.
inline void rewrite(MDB_env* env, MDB_dbi k0, char* rec, const char* key) {
  in_txn(env, [&](MDB_txn* t) {
    MDB_val pk{14, const_cast<char*>(key)}, v;
    int rc = mdb_get(t, k0, &pk, &v);
    if (rc != 0) return rc;
    std::memcpy(rec, v.mv_data, kRecLen);
    rec[16 + 14] = 'y';
    MDB_val nv{kRecLen, rec};
    return mdb_put(t, k0, &pk, &nv, 0);
  });
}

}  // namespace bare_lmdb
