// Whole-file moves of an indexed file's table on a server: the records with
// their identities and places, out of the table and into a table just made,
// through COPY in its binary form (pg_bulk.cc). Private to the server
// storage (PgFile, pg_file.cc), which names the table and sequence from the
// file's number and maps the server's failures to statuses.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>

#include "engine/file_types.h"
#include "engine/status.h"

namespace kalvoio::engine::pg {

// How a COPY ended: `status` "00", or the caller's status that stopped
// it, or the engine's own finding ("22" from an import whose records do
// not hold up, 9/072 for rows that are not as the layout says); `error` a
// failed result of the server (the caller maps it, and clears it);
// `broken` when the connection is gone.
struct CopyOutcome {
  Status status = kOk;
  PGresult* error = nullptr;
  bool broken = false;
  bool ok() const { return status.ok() && !error && !broken; }
};

// Every row of `table` (the file's definition `def`) in prime-key order,
// in one statement (the session's snapshot when a transaction holds one),
// each given to `each` with its identity and places. `pg` is out of
// pipeline mode and idle.
CopyOutcome copy_out(PGconn* pg, const std::string& table, const FileDef& def,
                     BulkExport each, void* ctx);

// One import into an empty table, in one transaction of its own: begin()
// (which refuses a table that holds a row), add() as often as needed,
// end(true) sets the sequence past every identity and place and commits;
// end(false) or a failure rolls everything back. `pg` stays out of
// pipeline mode from begin() to end().
class CopyIn {
 public:
  // `number`: the file's catalog number, whose sequence the end sets.
  CopyIn(PGconn* pg, std::string table, std::string number, const FileDef& def)
      : pg_(pg),
        table_(std::move(table)),
        number_(std::move(number)),
        def_(def) {}
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;

  CopyOutcome begin();
  CopyOutcome add(const BulkRecord* records, size_t count);
  CopyOutcome end(bool keep);
  // Under way (begun, not yet ended): a close gives it up.
  bool active() const { return state_ != State::kIdle; }

 private:
  enum class State { kIdle, kInTransaction, kCopying };
  CopyOutcome flush();
  CopyOutcome give_up(CopyOutcome why);

  PGconn* pg_;
  std::string table_, number_;
  FileDef def_;
  State state_ = State::kIdle;
  std::string buf_;
  uint64_t highest_ = 0;
  std::string last_key_;  // the prime key added last (prime-key order)
  bool any_ = false;
};

}  // namespace kalvoio::engine::pg
