// The server storage's connection to its server (pg_conn.cc): one libpq
// connection in pipeline mode, what a child of fork() may do with its
// parent's connections, the reading of a pipeline's answers, and the
// server's failures as statuses. Private to engine/pg/.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/status.h"
#include "engine/test_pause.h"

namespace kalvoio::engine::pg {

constexpr Status kLost = Status::class9(kErrStorageLost);
constexpr Oid kByteaOid = 17, kInt8Oid = 20, kBoolOid = 16, kTextOid = 25,
              kInt4Oid = 23;

// Owns one PGresult.
struct Result {
  PGresult* r = nullptr;
  Result() = default;
  explicit Result(PGresult* p) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  void reset(PGresult* p = nullptr) {
    PQclear(r);
    r = p;
  }
  operator PGresult*() const { return r; }
};

// The process's round trips to its servers (pg_round_trips()).
uint64_t round_trips();

// The name the process's sessions give the server (application_name, as
// pg_stat_activity and `kalvoio who` show it), unless the URI names one:
// "PROGRAM@host", printable ASCII only (others are '?'), at most the 63
// bytes the server keeps.
std::string application_name();

// The lock-wait limit as a lock_timeout ("0": none).
std::string lock_wait_limit(int64_t lock_wait_ms);

// One libpq connection in pipeline mode. Statements are queued, a sync
// ends a segment, results are read in order. A segment may be left
// unread (a COMMIT whose answer nobody waits for): it is read, and
// dropped, before the next result.
//
// A prepared statement is named by its slot (a small number the caller
// gives each of its statements): slot s is the statement "p<s>", slot -1
// the unnamed one.
class Conn {
 public:
  Conn() = default;
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects with the library's keepalive defaults (the URI may set
  // others), synchronous_commit as the storage's sync_full says.
  bool open(const char* uri, bool sync_full, bool report = true);
  void close();
  bool usable() const {
    return pg_ && !broken_ && !inherited() && PQstatus(pg_) == CONNECTION_OK;
  }
  // Usable, and not ended by the server meanwhile: what the server sent
  // since the last call is read (without waiting), so that a session the
  // server ended between calls (a restart, a failover, a terminated
  // backend: its last words and the closed socket) is found out before
  // the next call sends anything. Twice: the last words, then the end.
  bool alive();
  // open(), tried again until `bound_ms` has passed while the server
  // cannot be reached (it is restarting, or another one takes over).
  bool open_waiting(const char* uri, bool sync_full, int64_t bound_ms);
  // Made before a fork that made this process: the parent's.
  bool inherited() const;
  // The parent's, whether let go of already or not.
  bool parents() const { return let_go_ || inherited(); }
  bool broken() const {
    return broken_ || !pg_ || inherited() || PQstatus(pg_) != CONNECTION_OK;
  }

  // Prepares statement `slot` (once per connection; the first use sends
  // the Prepare in the same segment as the statement). Slot -1, the
  // unnamed statement, is prepared at every call.
  void prepare(int slot, const std::string& sql, int n, const Oid* types);
  // Queues statement `slot` with its parameters.
  void exec(int slot, int n, const char* const* values, const int* lengths,
            const int* formats, int result_format = 1);
  // A statement without parameters of its own worth preparing (BEGIN,
  // COMMIT, set_config): text parameters, binary results.
  void send_sql(const char* sql, int n = 0, const char* const* values = nullptr,
                int result_format = 1);
  bool sync();
  // The next kept result of the current segment (the caller clears it);
  // nullptr when the connection broke.
  PGresult* next();
  // Reads the rest of the current segment, to its sync; false when the
  // connection broke.
  bool end();
  // The answers of the current segment (synced already): its next `n`
  // kept results into out[0..n), then the rest of the segment. False when
  // the connection broke (out[] then holds what was read before).
  bool read(Result* out, int n);
  // A sync, then read(out, n): one round trip for what was queued.
  bool answers(Result* out, int n) { return sync() && read(out, n); }
  // Leaves the segment just synced to be read, and dropped, before the
  // next read.
  void defer() { ++deferred_; }
  // The connection out of pipeline mode, every answer read (a COPY has no
  // pipeline form); nullptr when it cannot be. pipeline() goes back.
  PGconn* plain();
  bool pipeline();

 private:
  static constexpr int kRing = 4096;
  enum : uint8_t { kDrop, kKeep, kSync };
  void push(uint8_t kind) {
    if (count_ + 1 >= kRing) {
      broken_ = true;
      return;
    }
    kinds_[(head_ + count_) % kRing] = kind;
    ++count_;
  }
  uint8_t pop() {
    uint8_t k = kinds_[head_];
    head_ = (head_ + 1) % kRing;
    --count_;
    return k;
  }
  bool mark_broken() {
    broken_ = true;
    return false;
  }
  PGresult* get();
  bool finish_segment();
  bool skip_deferred();
  void report_connect_failure(const char* uri);
  void adopt();
  bool ours();
  void let_go();
  PGresult* answer();

  PGconn* pg_ = nullptr;
  uint32_t generation_ = 0;
  int slot_ = -1;  // in the fork handler's table of sockets
  bool broken_ = false;
  bool let_go_ = false;  // an inherited connection, let go of
  bool awaiting_ = false;
  uint8_t kinds_[kRing] = {};
  int head_ = 0, count_ = 0;
  int deferred_ = 0;
  std::vector<bool> prepared_;
};

// Is this failed result a lost connection?
bool is_loss(const Conn& c, const PGresult* r);

// The one message for a database that lacks (part of) the set-up.
void tell_setup(const char* what);
extern const char kNoCatalog[];

// The status of a server error that is not a loss.
Status status_of_error(const PGresult* r);

inline bool tuples(const PGresult* r) {
  return r && PQresultStatus(r) == PGRES_TUPLES_OK;
}

inline std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace kalvoio::engine::pg
