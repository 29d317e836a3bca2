/* PostgreSQL's client library inside a DLL, as kalvoio.dll carries it: one
 * exported function that connects with a connection string, runs a
 * prepared statement with parameters twice and checks what comes back.
 *
 *   int pq_probe(const char *conninfo, char *out, int out_length)
 *
 * 0 with "ok tls=0|1" in out, or 1 with what failed (the server's or the
 * library's message). */
#include <stdio.h>
#include <string.h>

#include "libpq-fe.h"

static int say(char *out, int n, const char *what, const char *detail) {
  snprintf(out, (size_t)n, "%s%s%s", what, detail ? ": " : "",
           detail ? detail : "");
  return 1;
}

/* Runs the statement with a, b and text c; the row must be a + b, c in
 * upper case and "t" (a null fourth parameter is null). */
static int run(PGconn *c, const char *a, const char *b, const char *text,
               const char *sum, const char *upper, char *out, int n) {
  const char *params[4] = {a, b, text, NULL};
  PGresult *r = PQexecPrepared(c, "probe", 4, params, NULL, NULL, 0);
  int ok = 0;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    say(out, n, "execute", PQresultErrorMessage(r));
  } else if (PQntuples(r) != 1 || PQnfields(r) != 3) {
    say(out, n, "execute", "not one row of three columns");
  } else if (strcmp(PQgetvalue(r, 0, 0), sum) != 0 ||
             strcmp(PQgetvalue(r, 0, 1), upper) != 0 ||
             strcmp(PQgetvalue(r, 0, 2), "t") != 0) {
    char got[256];
    snprintf(got, sizeof got, "%s, %s, %s", PQgetvalue(r, 0, 0),
             PQgetvalue(r, 0, 1), PQgetvalue(r, 0, 2));
    say(out, n, "wrong row", got);
  } else {
    ok = 1;
  }
  PQclear(r);
  return ok;
}

__declspec(dllexport) int pq_probe(const char *conninfo, char *out, int n) {
  PGconn *c = PQconnectdb(conninfo);
  PGresult *r;
  int ok;
  if (PQstatus(c) != CONNECTION_OK) {
    say(out, n, "connect", PQerrorMessage(c));
    PQfinish(c);
    return 1;
  }
  r = PQprepare(c, "probe",
                "SELECT $1::int4 + $2::int4, upper($3::text), $4::text IS NULL",
                4, NULL);
  ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) say(out, n, "prepare", PQresultErrorMessage(r));
  PQclear(r);
  ok = ok && run(c, "40", "2", "claim", "42", "CLAIM", out, n) &&
       run(c, "-7", "7", "ledger o'brien", "0", "LEDGER O'BRIEN", out, n);
  if (ok) snprintf(out, (size_t)n, "ok tls=%d", PQsslInUse(c));
  PQfinish(c);
  return ok ? 0 : 1;
}
