// The floor under the engine on a PostgreSQL server: bare libpq prepared
// statements on the table layout of the storage's files (the prime key,
// the record's identity, the alternate key made unique by an identity,
// the record), each operation the one statement or the few statements it
// needs and no more:
//   insert    one INSERT
//   get       one point SELECT by prime key
//   next      one keyset SELECT (k0 > last ORDER BY k0 LIMIT 1)
//   next_alt  the same on the alternate key (a1 > last ORDER BY a1)
//   lock, put, unlock   pg_try_advisory_lock, UPDATE, pg_advisory_unlock
// Every value goes in as a parameter; a failed statement ends the program
// (this is benchmark code).
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalvoio::bench {

// `v` as 8 big-endian bytes at p (a bigint in binary form).
inline void put_be64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

class PgFloor {
 public:
  // The floor's table, made anew by every PgFloor: each statement is a
  // literal, since a table's name cannot be a statement parameter.
  static constexpr const char* kTable = "kalvoio.bare";

  // Connects to `uri` (synchronous_commit on when `sync_on`), makes the
  // table kTable afresh and prepares the statements.
  PgFloor(const std::string& uri, bool sync_on);
  ~PgFloor();
  PgFloor(const PgFloor&) = delete;
  PgFloor& operator=(const PgFloor&) = delete;

  // Byte strings as the statements take them.
  struct Bytes {
    const char* data;
    size_t size;
  };

  void insert(Bytes key, uint64_t id, Bytes alt, Bytes rec);
  // The record of `key` into rec (rec_len bytes); false when there is none.
  bool get(Bytes key, char* rec, size_t rec_len);
  // The record after *last in prime-key (next) or alternate-key order
  // (next_alt; an 8-byte alternate key value starts before its group);
  // *last becomes its key. false at the end.
  bool next(std::string* last, char* rec, size_t rec_len);
  bool next_alt(std::string* last, char* rec, size_t rec_len);
  void lock(uint64_t id);
  void put(Bytes key, Bytes rec);
  void unlock(uint64_t id);

 private:
  PGresult* exec(const char* name, int count, const char* const* values,
                 const int* lengths, const int* formats);
  void prepare(const char* name, const char* sql);
  bool step(const char* name, std::string* last, char* rec, size_t rec_len);
  void advisory(const char* name, uint64_t id);

  PGconn* conn_ = nullptr;
};

}  // namespace kalvoio::bench
