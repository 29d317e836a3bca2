// PgFile::change_at_once(): a rewrite and a delete whose record-lock test
// the server applies in the change's own statements, so that each is one
// round trip (the steps of change() are a look, a lock, the change and the
// release: four for a locked rewrite, two for a delete and for a rewrite
// whose record this open has not just read).
//
// A delete is one statement: the record, the lock probe of change()'s look
// (another session's lock, by the file's lock hint and pg_locks) and the
// DELETE of that record unless it is locked.
//
// A locked rewrite is two statements in one pipeline segment, which the
// server runs as one transaction:
//   take     the record; the file's lock hint and the record's lock taken
//            for this transaction (pg_try_advisory_xact_lock: the same key
//            as the open's own record lock, so a lock of any other session
//            refuses it and it refuses every other session until the
//            change commits); then, for each key with duplicates that the
//            change gives a new value, the value's locks (as run_write
//            takes them); what it found and took noted for the rewrite in
//            the transaction's own setting kalvoio.take.
//   rewrite  the UPDATE of that record, only when the take locked it and
//            the record still is as the take saw it (its identity, and for
//            each key with duplicates whether the change gives it a new
//            value), guarded by its storage keys; its new places and
//            whether another record holds a value of a key with duplicates
//            ("02"), in a snapshot taken after the value's locks were
//            granted.
// A plain rewrite is the same two statements, its take without the
// record's lock: the record goes ahead unless another open holds its lock
// (the lock probe of change()'s look).
// The value's locks must be granted before the snapshot that looks for
// other records with the value and draws the places (else two writers of
// one value could both answer "00"), so they cannot be in the rewrite's
// own statement; a statement's snapshot is taken before it runs.
//
// A lock that another open of this process holds is one the server cannot
// tell from this open's own when both share a session: the statements are
// given those records (others_locked()) and treat them as locked by
// another open. A record whose lock went with a lost session refuses a
// delete as change() does: such a delete takes the steps.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/pg/pg_file.h"

namespace kalvoio::engine::pg {

// The records whose locks other opens of this file in this process hold,
// as a bigint[] literal.
std::string PgFile::others_locked() const {
  std::string list = "{";
  for (PgFile* g : st_->opens()) {
    if (g == this || g->number() != number_) continue;
    for (uint64_t h : g->held_) {
      if (list.size() > 1) list += ",";
      list += std::to_string(h);
    }
  }
  return list + "}";
}

void PgFile::prepare_at_once(Slot s) {
  const int kc = def_.key_count;
  const std::string nb = num(number_);
  std::string sql;
  Oid types[4 + 2 * kMaxKeys];
  int n = 0;
  // The record's key, the change's new value of key k, and whether it
  // differs from the value of the record `row`.
  auto value_of = [&](const char* row, int k) {
    return "substring(" + std::string(row) + ".rec from " +
           num(def_.keys[k].offset + 1) + " for " + num(def_.keys[k].length) +
           ")";
  };
  switch (s) {
    case kSlotTake:
    case kSlotTakePlain: {
      // $1 prime key, $2 others' locks, $3 the open minds record locks, $4
      // the values' locks are taken (a shared open); per key with
      // duplicates: its new value, the value's hash. A plain rewrite's
      // take locks nothing: it goes ahead unless another open holds the
      // record's lock (as change()'s look asks it).
      types[n++] = kByteaOid;
      types[n++] = kTextOid;
      types[n++] = kBoolOid;
      types[n++] = kBoolOid;
      std::string changed, bits, locks;
      for (int k = 1; k < kc; ++k) {
        if (!def_.keys[k].duplicates) continue;
        const std::string nv = "$" + num(n + 1), hash = "$" + num(n + 2);
        types[n++] = kByteaOid;
        types[n++] = kInt4Oid;
        const std::string c = "c.c" + num(k), key = num(value_lock_class(k));
        changed += ", " + value_of("o", k) + " IS DISTINCT FROM " + nv +
                   " AS c" + num(k);
        bits += " || CASE WHEN " + c + " THEN '1' ELSE '0' END";
        locks += ", CASE WHEN c.got AND $4 AND " + c +
                 " THEN pg_advisory_xact_lock_shared(" + key +
                 ", 0) END, CASE WHEN c.got AND $4 AND " + c +
                 " THEN pg_advisory_xact_lock(" + key + ", " + hash + ") END";
      }
      const std::string got =
          s == kSlotTakePlain
              ? "ELSE NOT " + probe_sql("t.id", false)
              : "WHEN pg_advisory_xact_lock_shared(" + nb +
                    ", 5)::text IS NOT NULL THEN pg_try_advisory_xact_lock((" +
                    nb + "::bigint << 40) | t.id)";
      sql =
          "WITH o AS MATERIALIZED (SELECT t.id, t.rec, CASE WHEN NOT $3 "
          "THEN true WHEN t.id = ANY ($2::bigint[]) THEN false " +
          got + " END AS got FROM " + table() +
          " t WHERE t.k0 = $1), c AS MATERIALIZED (SELECT o.id, o.got" +
          changed +
          " FROM o) SELECT c.id, c.got, set_config('kalvoio.take', CASE "
          "WHEN c.got THEN c.id::text || '/' || ''" +
          bits + " ELSE '' END, true)" + locks + " FROM c";
      break;
    }
    case kSlotTakeRewrite: {
      // $1 prime key, $2 record; per alternate key: its new value.
      types[n++] = kByteaOid;
      types[n++] = kByteaOid;
      std::string cols, fits = "true", any = "false", sets = "rec = $2", guard,
                        dup = "false";
      int j = 0;  // the place of key k among the keys with duplicates
      for (int k = 1; k < kc; ++k) {
        const std::string nv = "$" + num(n + 1), a = col(k), c = "o.c" + num(k);
        types[n++] = kByteaOid;
        const std::string differs =
            value_of("t", k) + " IS DISTINCT FROM " + nv;
        cols += ", t." + a + ", " + differs + " AS c" + num(k);
        any += " OR " + c;
        const bool d = def_.keys[k].duplicates;
        if (d)
          fits += " AND (" + differs + ") = (substr(g.bits, " + num(++j) +
                  ", 1) = '1')";
        sets += ", " + a + " = CASE WHEN " + c + " THEN " + nv +
                (d ? " || int8send(s.v + " + num(k) + ")" : "") + " ELSE t." +
                a + " END";
        guard += " AND t." + a + " = o." + a;
        if (d)
          dup += " OR EXISTS (SELECT 1 FROM " + table() + " WHERE " + a +
                 " BETWEEN " + nv + " || '\\x0000000000000000'::bytea AND " +
                 nv + " || '\\xffffffffffffffff'::bytea AND k0 <> $1)";
      }
      sql =
          "WITH g AS (SELECT split_part(v, '/', 1) AS id, split_part(v, "
          "'/', 2) AS bits FROM (SELECT coalesce(current_setting("
          "'kalvoio.take', true), '') AS v) x), o AS MATERIALIZED (SELECT "
          "t.id" +
          cols + ", " + fits + " AS fits FROM " + table() +
          " t, g WHERE t.k0 = $1 AND t.id = nullif(g.id, '')::bigint), s "
          "AS (SELECT CASE WHEN o.fits AND (" +
          any + ") THEN nextval('" + sequence() +
          "') ELSE 0 END AS v FROM o), up AS (UPDATE " + table() + " t SET " +
          sets + " FROM o, s WHERE t.k0 = $1 AND t.id = o.id AND o.fits" +
          guard + " RETURNING 1) SELECT (SELECT count(*) FROM up), " + dup;
      break;
    }
    case kSlotDeleteAtOnce:
      // $1 prime key, $2 the open minds record locks, $3 others' locks.
      types[n++] = kByteaOid;
      types[n++] = kBoolOid;
      types[n++] = kTextOid;
      sql =
          "WITH o AS MATERIALIZED (SELECT t.id, CASE WHEN NOT $2 THEN "
          "false WHEN t.id = ANY ($3::bigint[]) THEN true ELSE " +
          probe_sql("t.id", false) + " END AS locked FROM " + table() +
          " t WHERE t.k0 = $1), d AS (DELETE FROM " + table() +
          " t USING o WHERE t.k0 = $1 AND t.id = o.id AND NOT o.locked "
          "RETURNING 1) SELECT o.id, o.locked, (SELECT count(*) FROM d) "
          "FROM o";
      break;
    default:
      return;
  }
  conn_->prepare(family_ * kSlotsPerFamily + s, sql, n, types);
}

Status PgFile::change_at_once(Change what, const char* record,
                              const ChangeLockRule& rule,
                              const ChangeLockTest& lock_test, uint64_t* locked,
                              bool* must_wait, bool* passed) {
  *passed = false;
  // A plain rewrite or a delete that must mind a lost lock keeps the
  // steps (a locked rewrite takes the lock again).
  const bool takes = what == Change::kRewrite && rule.take;
  if (what == Change::kWrite || (!takes && !lost_locks_.empty()))
    return change(what, record, lock_test, locked, must_wait);
  test_pause("change");
  if (Status r = ready(); !r.ok()) return r;
  if (!indexed_ || view_) return kUpdateNotAllowed;
  drop_window();
  const int kc = def_.key_count;
  const KeyDef& pk = def_.keys[0];
  static const char kTrue = 1, kFalse = 0;
  const std::string others = others_locked();
  for (;;) {
    if (what == Change::kDelete) {
      prepare_at_once(kSlotDeleteAtOnce);
      const char* v[3] = {record + pk.offset, rule.mind ? &kTrue : &kFalse,
                          others.c_str()};
      const int l[3] = {pk.length, 1, 0}, f[3] = {1, 1, 0};
      exec(kSlotDeleteAtOnce, 3, v, l, f);
      Result r;
      if (!conn_->answers(&r, 1)) return lost();
      if (!tuples(r)) return fail(r);
      if (PQntuples(r) == 0) return kNotFound;
      const uint64_t identity = get_be64(PQgetvalue(r, 0, 0));
      if (PQgetvalue(r, 0, 1)[0]) {
        *locked = identity;
        *must_wait = rule.retry;
        return kRecordLocked;
      }
      *passed = true;
      if (get_be64(PQgetvalue(r, 0, 2)) == 1) return kOk;
      continue;  // changed meanwhile: look again
    }
    // The take: its parameters, then per key with duplicates the new value
    // and its hash.
    const Slot take_slot = rule.take ? kSlotTake : kSlotTakePlain;
    prepare_at_once(take_slot);
    prepare_at_once(kSlotTakeRewrite);
    const char* v[4 + 2 * kMaxKeys];
    int l[4 + 2 * kMaxKeys], f[4 + 2 * kMaxKeys];
    char hash[kMaxKeys][4];
    int n = 0;
    v[n] = record + pk.offset, l[n] = pk.length, f[n++] = 1;
    v[n] = others.c_str(), l[n] = 0, f[n++] = 0;
    v[n] = rule.mind ? &kTrue : &kFalse, l[n] = 1, f[n++] = 1;
    v[n] = !exclusive_ ? &kTrue : &kFalse, l[n] = 1, f[n++] = 1;
    for (int k = 1; k < kc; ++k) {
      const KeyDef& kd = def_.keys[k];
      if (!kd.duplicates) continue;
      put_be32(hash[k], value_hash(record + kd.offset, kd.length));
      v[n] = record + kd.offset, l[n] = kd.length, f[n++] = 1;
      v[n] = hash[k], l[n] = 4, f[n++] = 1;
    }
    exec(take_slot, n, v, l, f);
    // The rewrite: the prime key, the record, every alternate key's value.
    n = 0;
    v[n] = record + pk.offset, l[n] = pk.length, f[n++] = 1;
    v[n] = record, l[n] = static_cast<int>(def_.record_length), f[n++] = 1;
    for (int k = 1; k < kc; ++k) {
      const KeyDef& kd = def_.keys[k];
      v[n] = record + kd.offset, l[n] = kd.length, f[n++] = 1;
    }
    exec(kSlotTakeRewrite, n, v, l, f);
    Result got[2];
    if (!conn_->answers(got, 2)) return lost();
    const Result &take = got[0], &r = got[1];
    if (!tuples(take)) return fail(take);
    if (PQntuples(take) == 0) return kNotFound;
    if (!PQgetvalue(take, 0, 1)[0]) {
      *locked = get_be64(PQgetvalue(take, 0, 0));
      *must_wait = rule.retry;
      return kRecordLocked;
    }
    *passed = true;
    if (!tuples(r)) return fail(r);
    if (get_be64(PQgetvalue(r, 0, 0)) != 1) continue;  // changed: again
    return PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt : kOk;
  }
}

// The entry before a key: from the window where it tells (the first entry
// from the key on, then the one before it, as the default's steps), else
// the read previous's own statement from the key (key k below $1, in
// descending order), which brings the entries below it as its window.
Status PgFile::seek_below(int k, const void* key, size_t key_length,
                          unsigned flags, Entry* out) {
  if (lost_) return kLost;
  if (!indexed_ || k < 0 || k >= def_.key_count) return kReadNotAllowed;
  if (key_length > kMaxStoreKey)
    return StorageFile::seek_below(k, key, key_length, flags, out);
  Status st;
  if (window_answers(k, Seek::kAtLeast, key, key_length, out, &st)) {
    if (!st.ok() && st != kAtEnd) return st;
    const Seek then = st == kAtEnd ? Seek::kLast : Seek::kPrevious;
    if (window_answers(k, then, nullptr, 0, out, &st)) {
      if ((flags & kKeyOnly) && st.ok()) {
        out->record = nullptr;
        out->record_length = 0;
        out->identity = 0;
        probe_valid_ = false;
      }
      return st;
    }
  }
  std::memcpy(cursor_[k], key, key_length);
  cursor_length_[k] = key_length;
  cursor_set_[k] = true;
  cursor_in_window_ = false;
  return seek(k, Seek::kPrevious, nullptr, 0, flags, out);
}

}  // namespace kalvoio::engine::pg
