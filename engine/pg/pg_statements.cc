// The statements of one open (PgFile::prepare): each made once per
// connection from its Slot, with the table and sequence named from the
// file's catalog number only and everything else a parameter.
#include <cstdio>
#include <string>

#include "engine/pg/pg_file.h"

namespace kalvoio::engine::pg {

// A column of a statement that reads records: false while no session has
// announced itself in the file's lock hint (no record of it is locked),
// NULL otherwise (then the lock is looked up in pg_locks on its own: a
// statement that names pg_locks pays for it at every execution).
std::string PgFile::hint_sql() const {
  return "CASE WHEN pg_try_advisory_lock(" + number_text_ +
         ", 5) THEN NOT pg_advisory_unlock(" + number_text_ + ", 5) END";
}

std::string PgFile::probe_sql(const char* id_expr, bool exclusive_only) const {
  // First the file's lock hint: a session announces itself on (N, 5)
  // before it takes its first record lock and withdraws after its last.
  // While nobody has announced, no record of the file is locked, and
  // pg_locks (which copies the server's whole lock table) is not read.
  std::string nb = num(number_);
  std::string hi = "((" + nb + "::bigint << 8) | (" + id_expr + " >> 32))::oid";
  std::string lo = "(" + std::string(id_expr) + " & 4294967295)::oid";
  return "CASE WHEN pg_try_advisory_lock(" + nb +
         ", 5) THEN NOT "
         "pg_advisory_unlock(" +
         nb +
         ", 5) ELSE "
         "EXISTS (SELECT 1 FROM pg_catalog.pg_locks l WHERE "
         "l.locktype = 'advisory' AND l.database = (SELECT oid FROM "
         "pg_catalog.pg_database WHERE datname = current_database()) "
         "AND l.classid = " +
         hi + " AND l.objid = " + lo +
         " AND l.objsubid = 1 AND l.granted AND l.pid <> pg_backend_pid()" +
         (exclusive_only ? " AND l.mode = 'ExclusiveLock'" : "") + ") END";
}

// Prepares statement `s` on this open's connection (once).
void PgFile::prepare(Slot s) {
  const int kc = def_.key_count;
  std::string sql;
  Oid types[3 + 3 * kMaxKeys];
  int n = 0;
  switch (s) {
    case kSlotWrite: {
      // One statement: the block of numbers, the insert (which refuses a
      // taken prime key or unique value by inserting nothing), and whether
      // another record already holds the value of a key with duplicates.
      std::string cols = "k0, id", vals = "$1, s.v", dup = "false";
      types[n++] = kByteaOid;
      for (int k = 1; k < kc; ++k) {
        types[n++] = kByteaOid;
        std::string p = "$" + num(k + 1);
        cols += ", " + col(k);
        if (def_.keys[k].duplicates) {
          vals += ", " + p + " || int8send(s.v + " + num(k) + ")";
          dup += " OR EXISTS (SELECT 1 FROM " + table() + " WHERE " + col(k) +
                 " BETWEEN " + p + " || '\\x0000000000000000'::bytea AND " + p +
                 " || '\\xffffffffffffffff'::bytea)";
        } else {
          vals += ", " + p;
        }
      }
      types[n++] = kByteaOid;
      sql = "WITH s AS (SELECT nextval('" + sequence() +
            "') AS v), ins AS (INSERT INTO " + table() + " (" + cols +
            ", rec) SELECT " + vals + ", $" + num(kc + 1) +
            " FROM s ON CONFLICT DO NOTHING RETURNING id) "
            "SELECT (SELECT id FROM ins), " +
            dup;
      break;
    }
    case kSlotOld: {
      sql = "SELECT id, rec";
      for (int k = 1; k < kc; ++k) sql += ", " + col(k);
      sql += ", " + (manual_ ? hint_sql() : "false");
      sql += " FROM " + table() + " t WHERE k0 = $1";
      types[n++] = kByteaOid;
      break;
    }
    case kSlotRewrite: {
      // $1 prime key, $2 any new value, $3 record, $4 identity; per
      // alternate key: changed, new value, old storage key. Only a record
      // still as it was read is changed (else nothing: read it again).
      types[n++] = kByteaOid;
      types[n++] = kBoolOid;
      types[n++] = kByteaOid;
      types[n++] = kInt8Oid;
      std::string sets = "rec = $3", where = "t.k0 = $1 AND t.id = $4",
                  dup = "false";
      for (int k = 1; k < kc; ++k) {
        std::string ch = "$" + num(5 + 3 * (k - 1)),
                    nv = "$" + num(6 + 3 * (k - 1)),
                    old = "$" + num(7 + 3 * (k - 1));
        types[n++] = kBoolOid;
        types[n++] = kByteaOid;
        types[n++] = kByteaOid;
        std::string fresh = def_.keys[k].duplicates
                                ? nv + " || int8send(s.v + " + num(k) + ")"
                                : nv;
        sets += ", " + col(k) + " = CASE WHEN " + ch + " THEN " + fresh +
                " ELSE t." + col(k) + " END";
        where += " AND t." + col(k) + " = " + old;
        if (def_.keys[k].duplicates)
          dup += " OR EXISTS (SELECT 1 FROM " + table() + " WHERE " + col(k) +
                 " BETWEEN " + nv + " || '\\x0000000000000000'::bytea AND " +
                 nv + " || '\\xffffffffffffffff'::bytea AND k0 <> $1)";
      }
      sql = "WITH s AS (SELECT CASE WHEN $2 THEN nextval('" + sequence() +
            "') ELSE 0 END AS v), up AS (UPDATE " + table() + " t SET " + sets +
            " FROM s WHERE " + where +
            " RETURNING 1) SELECT (SELECT count(*) FROM up), " + dup;
      break;
    }
    case kSlotDelete:
      sql = "DELETE FROM " + table() + " WHERE k0 = $1 AND id = $2";
      types[n++] = kByteaOid;
      types[n++] = kInt8Oid;
      break;
    case kSlotTryLock:
      sql = "SELECT pg_try_advisory_lock($1)";
      types[n++] = kInt8Oid;
      break;
    case kSlotValueLocks: {
      // Per key with duplicates, $2j-1 (whether the change gives it a
      // value) and $2j (the value's hash): the key's shared lock, then the
      // value's (see value_lock_class).
      std::string locks;
      for (int k = 1; k < kc; ++k) {
        if (!def_.keys[k].duplicates) continue;
        std::string give = "$" + num(n + 1), hash = "$" + num(n + 2);
        types[n++] = kBoolOid;
        types[n++] = kInt4Oid;
        std::string key = num(value_lock_class(k));
        if (!locks.empty()) locks += ", ";
        locks += "CASE WHEN " + give + " THEN pg_advisory_xact_lock_shared(" +
                 key + ", 0) END, CASE WHEN " + give +
                 " THEN pg_advisory_xact_lock(" + key + ", " + hash + ") END";
      }
      sql = "SELECT " + locks;
      break;
    }
    case kSlotVersion:
      // Is the row version a read delivered still the record's newest?
      // (A statement of its own after the lock's: a snapshot taken once
      // the lock was granted.)
      sql = "SELECT EXISTS (SELECT 1 FROM " + table() +
            " WHERE ctid = $1::tid AND xmin::text = $2 AND id = $3)";
      types[n++] = kTextOid;
      types[n++] = kTextOid;
      types[n++] = kInt8Oid;
      break;
    case kSlotProbe:
    case kSlotProbeX:
      sql = "SELECT " + probe_sql("$1::bigint", s == kSlotProbeX);
      types[n++] = kInt8Oid;
      break;
    case kSlotUnlock:
      sql = "SELECT pg_advisory_unlock(k) FROM unnest($1::bigint[]) k";
      types[n++] = kTextOid;
      break;
    case kSlotAnnounce:
      sql = "SELECT pg_advisory_lock_shared(" + number_text_ + ", 5)";
      break;
    case kSlotWithdraw:
      sql = "SELECT pg_advisory_unlock_shared(" + number_text_ + ", 5)";
      break;
    case kSlotUnlockOne:
      sql = "SELECT pg_advisory_unlock($1)";
      types[n++] = kInt8Oid;
      break;
    case kSlotWait:
      sql = "SELECT pg_advisory_lock($1)";
      types[n++] = kInt8Oid;
      break;
    case kSlotWaitShared:
      sql =
          "SELECT pg_advisory_lock_shared($1), "
          "pg_advisory_unlock_shared($1)";
      types[n++] = kInt8Oid;
      break;
    case kSlotCount:
      // A record-sequential file: its bytes in records of the open's
      // length, as a plain file's size tells.
      sql = indexed_
                ? "SELECT count(*) FROM " + table()
                : "SELECT (coalesce(sum(length(rec)), 0) / " +
                      num(def_.record_length) + ")::bigint FROM " + table();
      break;
    case kSlotCheck:
      sql = "SELECT k0, id, rec";
      for (int k = 1; k < kc; ++k) sql += ", " + col(k);
      sql += " FROM " + table() + " WHERE k0 > $1 ORDER BY k0 LIMIT 500";
      types[n++] = kByteaOid;
      break;
    case kSlotSeqInsert:
      sql = "INSERT INTO " + table() + " (pos, rec) VALUES ($1, $2)";
      types[n++] = kInt8Oid;
      types[n++] = kByteaOid;
      break;
    case kSlotSeqFetch:
      sql = "SELECT pos, rec FROM " + table() +
            " WHERE pos > $1 ORDER BY pos LIMIT 512";
      types[n++] = kInt8Oid;
      break;
    default:
      return;
  }
  conn_->prepare(family_ * kSlotsPerFamily + s, sql, n, types);
}

// A seek's statement: `limit` entries from the key on in the seek's
// direction, so that the engine's next questions in the same read (the
// step of a read next after its repositioning, the record it ends on,
// whether a neighbour shares the value) are answered by the same
// statement, from the same snapshot. The prime key's kEqual asks for that
// record alone.
void PgFile::prepare_seek(int slot, int k, Seek how, int limit) {
  std::string c = col(k);
  std::string cols = c;
  cols += ", id, rec, ";
  // With record locks: whether another open holds the record's, and the
  // row version (for the look after a lock is taken).
  cols += manual_ ? hint_sql() + ", t.ctid::text, t.xmin::text" : "false";
  // Every key's storage key, for a rewrite of the record read.
  cols += ", t.k0";
  for (int a = 1; a < def_.key_count; ++a) cols += ", t." + col(a);
  std::string from = " FROM " + table() + " t";
  std::string lim = " LIMIT " + num(limit);
  std::string sql;
  int n = 1;
  switch (how) {
    case Seek::kFirst:
      sql = "SELECT " + cols + from + " ORDER BY " + c + lim;
      n = 0;
      break;
    case Seek::kLast:
      sql = "SELECT " + cols + from + " ORDER BY " + c + " DESC" + lim;
      n = 0;
      break;
    case Seek::kNext:
      sql =
          "SELECT " + cols + from + " WHERE " + c + " > $1 ORDER BY " + c + lim;
      break;
    case Seek::kPrevious:
      sql = "SELECT " + cols + from + " WHERE " + c + " < $1 ORDER BY " + c +
            " DESC" + lim;
      break;
    case Seek::kAtLeast:
    case Seek::kEqual:
    case Seek::kCurrent:  // asked as kAtLeast from the cursor's key
      if (how == Seek::kEqual && k == 0) {
        sql = "SELECT " + cols + from + " WHERE k0 = $1";
      } else {
        sql = "SELECT " + cols + from + " WHERE " + c + " >= $1 ORDER BY " + c +
              lim;
      }
      break;
  }
  static const Oid types[1] = {kByteaOid};
  conn_->prepare(family_ * kSlotsPerFamily + slot, sql, n, types);
}

}  // namespace kalvoio::engine::pg
