// The set-up of a practice on a PostgreSQL server (`kalvoio server-setup`):
// the practice's roles and database, then engine/pg/server_setup.sql in
// that database. Every name that goes into a statement is the practice's
// name, checked to be a plain lower-case identifier, with a suffix of ours;
// everything else travels as a parameter.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/pg/pg_storage.h"
#include "engine/pg/redact.h"
#include "server_setup_sql.h"

namespace kalvoio::engine {
namespace {

// Owns one PGresult / PGconn.
struct Res {
  PGresult* r;
  explicit Res(PGresult* p) : r(p) {}
  ~Res() { PQclear(r); }
  Res(const Res&) = delete;
  Res& operator=(const Res&) = delete;
};
struct Db {
  PGconn* c = nullptr;
  ~Db() {
    if (c) PQfinish(c);
  }
};

std::string error_of(const PGresult* r, PGconn* c) {
  const char* primary =
      r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string m = primary ? primary : PQerrorMessage(c);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

bool connect(Db* db, const char* uri, const char* dbname, std::string* why) {
  // The URI's database, or `dbname` instead (a later dbname is a plain
  // name that overrides the URI's).
  const char* keys[] = {"dbname", "application_name",
                        dbname ? "dbname" : nullptr, nullptr};
  const char* values[] = {uri, "kalvoio server-setup", dbname, nullptr};
  db->c = PQconnectdbParams(keys, values, 1);
  if (!db->c || PQstatus(db->c) != CONNECTION_OK) {
    std::string m =
        redact_message(db->c ? PQerrorMessage(db->c) : "out of memory", uri);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    *why = "cannot connect to the server: " + m;
    return false;
  }
  // The server's notices ("already exists, skipping") are not the
  // operator's business: the report says what was done.
  PQsetNoticeProcessor(
      db->c, [](void*, const char*) {}, nullptr);
  return true;
}

// One statement; its answer when it succeeded (rows or none), or nullptr
// with *why set.
PGresult* run(PGconn* c, const char* sql, int n, const char* const* values,
              std::string* why) {
  PGresult* r = PQexecParams(c, sql, n, nullptr, values, nullptr, nullptr, 0);
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  *why = error_of(r, c);
  PQclear(r);
  return nullptr;
}

bool exists(PGconn* c, const char* sql, const std::string& name, bool* found,
            std::string* why) {
  const char* v[1] = {name.c_str()};
  PGresult* r = run(c, sql, 1, v, why);
  if (!r) return false;
  *found = PQntuples(r) > 0;
  PQclear(r);
  return true;
}

std::string ident(const std::string& name) { return "\"" + name + "\""; }

// The set-up script with the practice's names in place of psql's
// variables.
std::string script(const std::string& db, const std::string& owner,
                   const std::string& app) {
  std::string s = kServerSetupSql;
  const std::pair<const char*, std::string> vars[] = {
      {":\"db\"", ident(db)},
      {":\"owner\"", ident(owner)},
      {":\"app\"", ident(app)}};
  for (const auto& [token, value] : vars) {
    const size_t n = std::strlen(token);
    for (size_t at = 0; (at = s.find(token, at)) != std::string::npos;
         at += value.size())
      s.replace(at, n, value);
  }
  return s;
}

}  // namespace

bool practice_name_ok(const char* name) {
  size_t n = name ? std::strlen(name) : 0;
  if (n == 0 || n > 48) return false;
  if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

bool pg_set_up_practice(const char* uri, const char* practice,
                        std::string* report, std::string* why) {
  if (!practice_name_ok(practice)) {
    *why =
        "the practice's name must be 1 to 48 of a-z, 0-9 and _, not "
        "beginning with a digit";
    return false;
  }
  const std::string db = practice, owner = db + "_owner", app = db + "_app";
  Db server;
  if (!connect(&server, uri, nullptr, why)) return false;
  PGconn* c = server.c;
  report->clear();

  // The roles: the owner never logs in; the application role logs in
  // (its password is given apart: the set-up never handles one).
  for (const auto& [role, login] : {std::pair{owner, false}, {app, true}}) {
    bool found = false;
    if (!exists(c, "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1", role,
                &found, why))
      return false;
    if (!found) {
      std::string sql =
          "CREATE ROLE " + ident(role) + (login ? " LOGIN" : " NOLOGIN");
      Res r(run(c, sql.c_str(), 0, nullptr, why));
      if (!r.r) return false;
      *report += "made the role " + role + "\n";
    }
  }
  {
    bool super = false;
    if (!exists(c,
                "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1 AND "
                "(rolsuper OR rolcreaterole OR rolcreatedb OR rolbypassrls)",
                app, &super, why))
      return false;
    if (super) {
      *why = "the application role " + app +
             " may create roles or databases or is a superuser: it must "
             "not (ALTER ROLE " +
             app + " NOSUPERUSER NOCREATEROLE NOCREATEDB NOBYPASSRLS)";
      return false;
    }
    // The application role is no member of the owner.
    std::string sql = "REVOKE " + ident(owner) + " FROM " + ident(app);
    Res r(run(c, sql.c_str(), 0, nullptr, why));
    if (!r.r) return false;
  }
  // The database: UTF-8, byte order (the engine's), the owner's.
  {
    bool found = false;
    if (!exists(c, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1",
                db, &found, why))
      return false;
    std::string sql =
        found ? "ALTER DATABASE " + ident(db) + " OWNER TO " + ident(owner)
              : "CREATE DATABASE " + ident(db) + " OWNER " + ident(owner) +
                    " ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' "
                    "TEMPLATE template0";
    Res r(run(c, sql.c_str(), 0, nullptr, why));
    if (!r.r) return false;
    if (!found) *report += "made the database " + db + "\n";
  }

  Db practice_db;
  if (!connect(&practice_db, uri, db.c_str(), why)) return false;
  c = practice_db.c;
  // What an earlier set-up left to the application role (reported).
  long moved = 0;
  {
    const char* v[1] = {owner.c_str()};
    Res r(run(c,
              "SELECT count(*) FROM pg_catalog.pg_class c JOIN "
              "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
              "n.nspname = 'kalvoio' AND c.relkind IN ('r', 'S') AND "
              "c.relowner <> (SELECT oid FROM pg_catalog.pg_roles WHERE "
              "rolname = $1)",
              1, v, why));
    if (!r.r) return false;
    moved = std::atol(PQgetvalue(r.r, 0, 0));
  }
  const std::string sql = script(db, owner, app);
  Res r(PQexec(c, sql.c_str()));
  if (PQresultStatus(r.r) != PGRES_COMMAND_OK &&
      PQresultStatus(r.r) != PGRES_TUPLES_OK) {
    *why = "the set-up of the database " + db + " failed (nothing of it " +
           "was changed): " + error_of(r.r, c);
    return false;
  }
  if (moved > 0)
    *report += "gave " + std::to_string(moved) +
               " tables and sequences of files to " + owner + "\n";
  *report += "practice " + db + ": database " + db + ", owner role " + owner +
             ", application role " + app + " (give it a password: \\password " +
             app + " in psql)\n";
  return true;
}

}  // namespace kalvoio::engine
