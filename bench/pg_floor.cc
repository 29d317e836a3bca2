/*
 * Runs record operations on one PostgreSQL table through libpq, with one prepared statement per
 * call. The constructor's steps depend on their order: connect, set the session's commit mode,
 * remake the table over a second connection, then prepare the statements on conn_. Each operation
 * packs its arguments into parameter arrays and passes them with a statement name to exec, which
 * returns a checked result for the operation to read and clear. Scans keep their place in the
 * caller's string, not in a server cursor.
 */
#include "bench/pg_floor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kalvoio::bench {
namespace {

[[noreturn]] void die(const char* what, PGconn* c) {
  // libpq ends its error text with a newline, so the format adds none and the fallback text brings
  // its own.
  std::fprintf(stderr, "pg floor: %s: %s", what,
               c ? PQerrorMessage(c) : "no connection\n");
  std::exit(1);
}

// SQL text fixed when the program is compiled: its constructor takes only
// a constant (a string literal), so that nothing built or read at run time
// can be one.
struct Literal {
  template <size_t N>
  consteval Literal(const char (&s)[N]) : text(s) {}
  const char* text;
};

// A statement without parameters (the table's making), from a literal.
void command(PGconn* c, Literal sql) {
  PGresult* r = PQexec(c, sql.text);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(sql.text, c);
  PQclear(r);
}

}  // namespace

PgFloor::PgFloor(const std::string& uri, bool sync_on) {
  conn_ = PQconnectdb(uri.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) die("connect", conn_);
  // The server's notices (a table dropped that was not there) are not
  // the benchmark's output.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  const char* v[1] = {sync_on ? "on" : "off"};
  // SET takes no parameters, hence set_config; its false keeps the setting for the whole session,
  // not just this statement's transaction.
  PGresult* r =
      PQexecParams(conn_, "SELECT set_config('synchronous_commit', $1, false)",
                   1, nullptr, v, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) die("synchronous_commit", conn_);
  PQclear(r);
  // The table is the benchmark's own, on its throwaway server (set up as
  // the practice kalvoio): made by the superuser, since the application
  // role owns no table and creates none, and given to the application role
  // to read and change.
  {
    // The final argument 1 below lets dbname hold a whole connection string. Later keywords
    // override earlier ones, so user must follow dbname for postgres to replace a user named in
    // the URI.
    const char* keys[] = {"dbname", "user", nullptr};
    const char* values[] = {uri.c_str(), "postgres", nullptr};
    PGconn* admin = PQconnectdbParams(keys, values, 1);
    if (PQstatus(admin) != CONNECTION_OK) die("connect as postgres", admin);
    PQsetNoticeProcessor(
        admin, [](void*, const char*) {}, nullptr);
    command(admin, "DROP TABLE IF EXISTS kalvoio.bare");
    command(admin,
            "CREATE TABLE kalvoio.bare (k0 bytea PRIMARY KEY, id bigint NOT "
            "NULL, a1 bytea NOT NULL UNIQUE, rec bytea NOT NULL)");
    command(admin,
            "GRANT SELECT, INSERT, UPDATE, DELETE ON kalvoio.bare TO "
            "kalvoio_app");
    PQfinish(admin);
  }
  // The server resolves table names while preparing, so the new table must already exist here.
  prepare("ins", "INSERT INTO kalvoio.bare VALUES ($1, $2, $3, $4)");
  prepare("get", "SELECT id, rec FROM kalvoio.bare WHERE k0 = $1");
  prepare("next",
          "SELECT k0, id, rec FROM kalvoio.bare WHERE k0 > $1 ORDER BY k0 "
          "LIMIT 1");
  prepare("anext",
          "SELECT a1, id, rec FROM kalvoio.bare WHERE a1 > $1 ORDER BY a1 "
          "LIMIT 1");
  prepare("lock", "SELECT pg_try_advisory_lock($1::bigint)");
  prepare("put", "UPDATE kalvoio.bare SET rec = $2 WHERE k0 = $1");
  prepare("unlock", "SELECT pg_advisory_unlock($1::bigint)");
}

PgFloor::~PgFloor() { PQfinish(conn_); }

void PgFloor::prepare(const char* name, const char* sql) {
  PGresult* r = PQprepare(conn_, name, sql, 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(name, conn_);
  PQclear(r);
}

PGresult* PgFloor::exec(const char* name, int count, const char* const* values,
                        const int* lengths, const int* formats) {
  // The final 1 asks for binary results, so bytea arrives as raw bytes that can be copied out or
  // sent back as a key; text form would be an encoding of them.
  PGresult* r = PQexecPrepared(conn_, name, count, values, lengths, formats, 1);
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) die(name, conn_);
  return r;
}

void PgFloor::insert(Bytes key, uint64_t id, Bytes alt, Bytes rec) {
  char idb[8];
  // A binary bigint travels in network byte order: id 258 is sent as 00 00 00 00 00 00 01 02.
  put_be64(idb, id);
  const char* v[4] = {key.data, idb, alt.data, rec.data};
  const int l[4] = {static_cast<int>(key.size), 8, static_cast<int>(alt.size),
                    static_cast<int>(rec.size)};
  const int fm[4] = {1, 1, 1, 1};
  PQclear(exec("ins", 4, v, l, fm));
}

bool PgFloor::get(Bytes key, char* rec, size_t rec_len) {
  const char* v[1] = {key.data};
  const int l[1] = {static_cast<int>(key.size)};
  const int fm[1] = {1};
  PGresult* r = exec("get", 1, v, l, fm);
  const bool found = PQntuples(r) == 1;
  // The value points into r, so it is copied before PQclear. rec_len must not exceed the stored
  // record's length.
  if (found) std::memcpy(rec, PQgetvalue(r, 0, 1), rec_len);
  PQclear(r);
  return found;
}

// Relies on both scan statements returning the key in column 0 and the record in column 2. An
// empty *last sorts before any non-empty key and so starts a scan: with keys a1 and a3, successive
// calls set *last to a1, then a3, then return false and leave it at a3.
bool PgFloor::step(const char* name, std::string* last, char* rec,
                   size_t rec_len) {
  const char* v[1] = {last->data()};
  const int l[1] = {static_cast<int>(last->size())};
  const int fm[1] = {1};
  PGresult* r = exec(name, 1, v, l, fm);
  const bool found = PQntuples(r) == 1;
  if (found) {
    last->assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    std::memcpy(rec, PQgetvalue(r, 0, 2), rec_len);
  }
  PQclear(r);
  return found;
}

bool PgFloor::next(std::string* last, char* rec, size_t rec_len) {
  return step("next", last, rec, rec_len);
}

bool PgFloor::next_alt(std::string* last, char* rec, size_t rec_len) {
  return step("anext", last, rec, rec_len);
}

// The id goes as decimal text (format 0), so no lengths are needed. One above 2^63 - 1 does not
// fit a bigint, and exec ends the program.
void PgFloor::advisory(const char* name, uint64_t id) {
  const std::string text = std::to_string(id);
  const char* v[1] = {text.c_str()};
  const int fm[1] = {0};
  PQclear(exec(name, 1, v, nullptr, fm));
}

// The lock belongs to conn_'s session, so it outlasts each statement's own transaction and can
// span a get and a put.
void PgFloor::lock(uint64_t id) { advisory("lock", id); }
void PgFloor::unlock(uint64_t id) { advisory("unlock", id); }

// An UPDATE that matches no row still succeeds, so an absent key leaves the table unchanged
// without an error.
void PgFloor::put(Bytes key, Bytes rec) {
  const char* v[2] = {key.data, rec.data};
  const int l[2] = {static_cast<int>(key.size), static_cast<int>(rec.size)};
  const int fm[2] = {1, 1};
  PQclear(exec("put", 2, v, l, fm));
}

}  // namespace kalvoio::bench
