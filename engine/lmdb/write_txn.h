// One write transaction of an indexed file, and the outcome of a step
// inside it (write.cc, and the output open's emptying in lmdb_file.cc).
// Private to the storage.
#pragma once

#include <lmdb.h>

#include "engine/lmdb/env.h"
#include "engine/status.h"

namespace kalvoio::engine {

// The outcome of a step inside a write transaction: an LMDB code (0 when
// it went through), or a status of the engine's own that refuses the
// change and aborts the transaction.
struct Step {
  int rc = 0;
  Status refused = kOk;
  bool is_refusal() const { return rc == kRefused; }
  bool went_through() const { return rc == 0; }
  static constexpr int kRefused = -1;
  static Step lmdb(int code) { return Step{code, kOk}; }
  static Step refuse(Status s) { return Step{kRefused, s}; }
};

// Runs `body` (a Step from the transaction) in a write transaction, growing
// the map and retrying when it is full. On success the status is "00" or
// what the body set in *st.
template <typename Body>
Status in_write_txn(Env* e, Body body) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = env_begin_write(e, &txn);
    if (rc != 0) return status_from_mdb(rc);
    Status st = kOk;
    Step step = body(txn, &st);
    if (step.is_refusal()) {
      mdb_txn_abort(txn);
      return step.refused;
    }
    rc = step.rc;
    if (rc == 0)
      rc = env_commit(e, txn);
    else
      mdb_txn_abort(txn);
    if (rc == 0) return st;
    if (rc == MDB_MAP_FULL && env_grow(e)) continue;
    return status_from_mdb(rc);
  }
  return Status::class9(kErrDiskFull);
}

}  // namespace kalvoio::engine
