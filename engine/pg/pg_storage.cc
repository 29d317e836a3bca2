// Files on a PostgreSQL server, through libpq.
//
// Layout (schema "kalvoio" of the practice's database, made by
// server_setup.sql; `kalvoio server-setup` runs it):
//   catalog   one row per file: its composed path, its number, whether it
//             is indexed, its record length and keys.
//   directories  the practice's directories: a file is created only in
//             one of them (else "30").
//   f<N>      the records of file number N. Indexed: k0 (the prime key),
//             id (the record's identity), a1..a7 (the storage keys of the
//             alternate keys: the value, and for keys with duplicates the
//             record's place, big-endian), rec (the record). Every key
//             column has a unique index; bytea compares as unsigned bytes,
//             a shorter value before a longer one it begins, which is the
//             engine's order. Record sequential: pos (file order), rec.
//   s<N>      the sequence of an indexed file: each nextval() gives a
//             block of key-count numbers; a write's identity is the first
//             and alternate key k's place is the first + k, a rewrite's new
//             places come from a block of its own. So duplicates keep the
//             order in which their values were given, and a rewrite keeps
//             the place of a value it does not change.
// Table and sequence names are made only from catalog numbers; every
// statement that carries a path, a key or a record is a prepared statement
// with parameters (binary), and the connection string is never shown.
// Everything belongs to the practice's owner role. The application role
// reads and changes records, and makes names, files and directories and
// removes files only through the owner's functions (enter_name,
// make_file, remove_file, make_directory), which check their arguments.
//
// Sessions: a process has one session of the server for all its opens of
// files (per storage, that is per URI): their sharing and record locks are
// session-level advisory locks of that session, so the server drops them
// when the process dies or its connection is lost. The server cannot tell
// two opens of one session apart (advisory locks stack), so the process
// keeps its own opens apart as the server keeps sessions apart: it counts
// the sharing of its opens by kind (the server's lock of a kind taken by
// the first, let go of by the last) and looks up a record lock among its
// opens before it asks the server (PgStorage::lock_holder). A second
// session holds the process's request locks while it has any. An output
// open has a connection of its own (it makes the file anew in a
// transaction of its own, which a replacement of a record-sequential file
// keeps open across calls), and so do the reads of an open that holds a
// snapshot. An import into an open on the process's session has that
// session to itself from its begin to its end (COPY has no pipeline).
//   record lock   the 64-bit key (N << 40) | identity: exact while file
//                 numbers fit 24 bits (the catalog allows no more) and
//                 identities 40 bits (the sequence stops there: a write
//                 beyond it answers 9/073).
//   sharing       the two-key form (N, 1) presence, (N, 2) writers,
//                 (N, 3) opens that allow no writers, (N, 4) request lock,
//                 (N, 5) the lock hint (below), (N, 6) the fence of a
//                 commit made under a request lock, which lives on a
//                 session of its own and must be proven still held by
//                 the commit (PgFile::queue_guard).
//   values        transaction locks (k << 24 | N, 0) and (k << 24 | N,
//                 hash of the value): a change that gives key k (with
//                 duplicates) a value waits for every other one giving it
//                 the same value (run_write).
// Whether another session holds a lock is read from pg_locks, which takes
// nothing (trying the lock would make a third open's attempt fail).
//
// A lost connection costs the call in flight (9/079): at the next call the
// open connects again (waiting a while for a server that restarts or is
// replaced; the process's session once for all its opens), takes its
// sharing again and goes on from its position (PgFile::resume). A session the
// server ended between calls is found out before the call sends anything
// (Conn::alive), so that call goes on too. The record locks went with the
// session: a change of a record the open had locked answers 9/079 until it
// locks the record again. A replace of a record-sequential file and a held
// snapshot are transactions of the lost session, and an open that had the file
// to itself (or allowed no writers) cannot know what others did meanwhile: such
// an open answers 9/079 until it is closed.
//
// The lock hint: while no session of the file has announced itself on
// (N, 5) (each does from before its first record lock until after its
// last), no record of it is locked, and pg_locks is not read at all.
//
// Reads: a seek is one statement that returns its entry with the next
// ones in its direction (a window: one snapshot), and the engine's next
// questions in the same read (the step of a read next, the record it ends
// on, whether a neighbour shares the value) are answered from it, so a
// read next or a read by key is one round trip and one snapshot (a read
// previous after a read next, two). A seek the window cannot answer has a
// statement of its own (a later snapshot, never an older one). A window
// outlives its read only where no other open can change the file (an exclusive
// open, or an input open that allows no writers: it then reads ahead), and the
// open's own changes drop it. After a record lock is taken, the record is
// looked up again only when the version the read delivered is no longer the
// newest.
#include "engine/pg/pg_storage.h"  //
// The storage's parts, one job each (pg_file.h has the map): this file is
// the Storage (PgStorage); the StorageFile (PgFile) is pg_file.cc with its
// reads (pg_window.cc), record locks (pg_locks.cc) and statements
// (pg_statements.cc), over the catalog (pg_catalog.cc) and the connection
// (pg_conn.cc).
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/pg/pg_file.h"
#include "engine/pg/pg_storage.h"
#include "engine/pg/redact.h"
#include "engine/platform.h"

namespace kalvoio::engine::pg {

std::string PgStorage::place() const { return redact_conninfo(uri_); }

bool PgStorage::connect(Conn& c) {
  int64_t bound = 0;
  if (connected_once_) {
    bound = options_.reconnect_ms;
  }
  if (!c.open_waiting(uri_.c_str(), options_.sync_full, bound)) return false;
  connected_once_ = true;
  return true;
}

Status PgStorage::open(const char* path, const FileDef& def, OpenMode mode,
                       const Sharing& sharing, StoredFacts* facts,
                       std::unique_ptr<StorageFile>* out) {
  test_pause("open");
  auto f = std::make_unique<PgFile>(this);
  Status s = f->start(file_name(path, options_.name_root).c_str(), def, mode,
                      sharing, facts);
  if (!s.ok()) return s;
  *out = std::move(f);
  return kOk;
}

Conn* PgStorage::session() {
  if (shared_.alive()) return &shared_;
  end_session();
  if (!connect(shared_)) return nullptr;
  return &shared_;
}

void PgStorage::end_session() {
  const bool parents = shared_.parents();
  for (PgFile* f : opens_) f->session_ended(parents);
  shares_.clear();
  ++generation_;
  shared_.close();  // whatever it still held goes with it
}

PgStorage::Shares& PgStorage::shares(int number) {
  for (Shares& s : shares_)
    if (s.number == number) return s;
  shares_.emplace_back();
  shares_.back().number = number;
  return shares_.back();
}

int PgStorage::family(const std::string& form) {
  for (size_t i = 0; i < families_.size(); ++i)
    if (families_[i] == form) return static_cast<int>(i);
  families_.push_back(form);
  return static_cast<int>(families_.size() - 1);
}

PgFile* PgStorage::lock_holder(int number, uint64_t identity,
                               const PgFile* except) const {
  for (PgFile* g : opens_)
    if (g != except && g->number() == number && g->holds(identity)) return g;
  return nullptr;
}

bool PgStorage::has_open(int number) const {
  for (const PgFile* g : opens_)
    if (g->number() == number) return true;
  return false;
}

bool PgStorage::request_guard(int number, const std::string** session) const {
  static const std::string kNobody[2] = {"0", "0"};
  for (const Held& h : held_) {
    if (h.in_use && h.number == number) {
      const bool parents = h.parents || (h.generation == requests_generation_ &&
                                         requests_.parents());
      if (session) *session = parents ? kNobody : h.session;
      return true;
    }
  }
  return false;
}

// The catalog row of `path`, read on the process's session.
Status PgStorage::catalog_row(const char* path, CatalogRow* row) {
  const std::string name = file_name(path, options_.name_root);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = session();
    if (!c) return kLost;
    Status s = look_up(*c, name.c_str(), row);
    if (!(s == kLost)) return s;
  }
  return kLost;
}

Status PgStorage::describe(const char* path, FileDef* def) {
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok()) return s;
  if (!row.found || !row.has_table) return kFileNotFound;
  if (row.incomplete) return Status::class9(kErrIncomplete);
  if (!row.indexed) return Status::class9(kErrNotEngineFile);
  def->organisation = Organisation::kIndexed;
  def->record_length = row.record_length;
  def->key_count = row.def.key_count;
  for (int k = 0; k < row.def.key_count; ++k) def->keys[k] = row.def.keys[k];
  return kOk;
}

// The server keeps the indexes itself (every key column has its unique
// index, every change is one transaction): a rebuild holds the file,
// checks it and reports it whole, or names the first fault.
Status PgStorage::rebuild(const char* path, RebuildReport* report,
                          std::string* why) {
  FileDef def;
  Status s = rebuild_definition(this, path, &def, report, why);
  if (!s.ok()) return s;
  def.lock_mode = LockMode::kNone;
  Sharing alone;
  alone.exclusive = true;
  StoredFacts facts;
  std::unique_ptr<StorageFile> f;
  s = open(path, def, OpenMode::kInputOutput, alone, &facts, &f);
  if (!s.ok()) {
    report->stop = RebuildStop::kOpen;
    return s;
  }
  std::string first;
  size_t n = f->check(
      [](void* ctx, const char* line) {
        auto* w = static_cast<std::string*>(ctx);
        if (w->empty()) *w = line;
      },
      &first);
  uint64_t records = 0;
  Status c = f->count(&records);
  f->close();
  if (n > 0 || !c.ok()) {
    report->stop = RebuildStop::kFailed;
    *why = n > 0 ? first : "the records cannot be counted";
    return n > 0 ? Status::class9(kErrDamaged) : c;
  }
  report->records = records;
  return kOk;
}

Status PgStorage::request_lock(const char* path, intptr_t* handle) {
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok()) return s;
  if (!row.found) {
    // A request lock of a file not yet made (the local disk makes its
    // lock file then): the name gets its number.
    Conn* c = session();
    if (!c) return kLost;
    s = enter_name(*c, file_name(path, options_.name_root).c_str(), &row);
    // In a directory that is not one of the practice's there is no file to
    // lock, as the local disk finds no directory for its lock file.
    if (s == kPermanentError) return kFileNotFound;
    if (!s.ok()) return s;
  }
  // A requests' session found dead is connected again (the request locks
  // it held went with it, and their commits' proofs fail).
  for (int attempt = 0;; ++attempt) {
    s = lock_request(row.number, handle);
    if (!(s == kLost) || attempt == 1) return s;
  }
}

Status PgStorage::lock_request(int number, intptr_t* handle) {
  if (!requests_.alive()) {
    // A child's inherited session is its parent's: so are its locks.
    if (requests_.parents())
      for (Held& h : held_)
        if (h.in_use) h.parents = true;
    ++requests_generation_;
    if (!connect(requests_)) return kLost;
  }
  // Held by this process already (the engine is used by one thread at a
  // time, so it would be held for as long as any wait): the server would
  // grant it again to the session that holds it.
  for (const Held& h : held_)
    if (h.in_use && h.number == number && !h.parents &&
        h.generation == requests_generation_)
      return kRecordLocked;
  Conn* conn = &requests_;
  std::string limit = lock_wait_limit(options_.lock_wait_ms);
  std::string nb = num(number);
  const char* tv[1] = {limit.c_str()};
  const char* nv[1] = {nb.c_str()};
  const char* zero[1] = {"0"};
  conn->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, tv);
  conn->sync();
  conn->send_sql("SELECT pg_advisory_lock($1::integer, 4)", 1, nv);
  // The lock's session may end while its holder is still at work (the
  // server restarted, the session ended, its connection lost), and the
  // holder's other sessions may then still be about to commit: each such
  // commit holds the fence (N, 6) while it proves the lock still held and
  // commits (PgFile::close). A new holder passes the fence before it goes
  // on, so that a commit proven in time is over, and seen, before this
  // holder reads. And it learns its session's name for its own proofs.
  conn->send_sql(
      "SELECT pg_advisory_lock_shared($1::integer, 6), "
      "pg_advisory_unlock_shared($1::integer, 6), pg_backend_pid()::text, "
      "(SELECT (extract(epoch FROM backend_start) * 1000000)::bigint::text "
      "FROM pg_catalog.pg_stat_activity WHERE pid = pg_backend_pid())",
      1, nv, 0);
  conn->sync();
  conn->send_sql("SELECT set_config('lock_timeout', $1, false)", 1, zero);
  // The three segments' answers: the limit set, the lock and the fence,
  // the limit set back.
  Result a, got[2], z;
  if (!conn->answers(&a, 1) || !conn->read(got, 2) || !conn->read(&z, 1))
    return kLost;
  const Result& b = got[0];
  const Result& fence = got[1];
  if (!tuples(b)) return is_loss(*conn, b) ? kLost : kRecordLocked;
  if (!tuples(fence) || PQgetisnull(fence, 0, 3)) {
    // Granted, but the fence was not passed in time (or the session not
    // named): the lock goes again.
    if (is_loss(*conn, fence)) return kLost;
    conn->send_sql("SELECT pg_advisory_unlock($1::integer, 4)", 1, nv);
    Result u;
    if (!conn->answers(&u, 1)) return kLost;
    return kRecordLocked;
  }
  size_t slot = 0;
  while (slot < held_.size() && held_[slot].in_use) ++slot;
  if (slot == held_.size()) held_.emplace_back();
  Held& h = held_[slot];
  h.in_use = true;
  h.number = number;
  h.generation = requests_generation_;
  h.parents = false;
  h.session[0] = PQgetvalue(fence, 0, 2);
  h.session[1] = PQgetvalue(fence, 0, 3);
  *handle = static_cast<intptr_t>(slot);
  return kOk;
}

void PgStorage::request_unlock(intptr_t handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= held_.size()) return;
  Held& h = held_[static_cast<size_t>(handle)];
  if (!h.in_use) return;
  h.in_use = false;
  // A lock that went with its session, or the parent's, is not let go of.
  if (h.parents || h.generation != requests_generation_ || !requests_.usable())
    return;
  std::string nb = num(h.number);
  const char* nv[1] = {nb.c_str()};
  requests_.send_sql("SELECT pg_advisory_unlock($1::integer, 4)", 1, nv);
  Result r;
  requests_.answers(&r, 1);
  // The requests' session lasts only while the process holds a request
  // lock: a program between two counter calls costs the server one
  // session.
  for (const Held& other : held_)
    if (other.in_use) return;
  requests_.close();
}

// The files of a directory are the catalog's names that begin as a file's
// name right in that directory begins (the name of "DIR/x" without its
// "x": "" for the name root itself, whose files' names are bare) and hold
// no further separator; a name without a table is no file.
Status PgStorage::list(const char* dir, std::vector<DirectoryFile>* out,
                       std::string* why) {
  out->clear();
  std::string prefix =
      file_name((std::string(dir) + "/x").c_str(), options_.name_root);
  prefix.pop_back();
  const std::string sep_text = "/";
  static const Oid types[2] = {kTextOid, kTextOid};
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = session();
    if (!c) break;
    c->prepare(-1,
               "SELECT substr(path, length($1) + 1), indexed, record_length, "
               "keys::text FROM kalvoio.catalog "
               "WHERE left(path, length($1)) = $1 "
               "AND strpos(substr(path, length($1) + 1), $2) = 0 "
               "AND length(path) > length($1) "
               "AND to_regclass('kalvoio.f' || number) IS NOT NULL",
               2, types);
    const char* v[2] = {prefix.c_str(), sep_text.c_str()};
    c->exec(-1, 2, v, nullptr, nullptr, 0);
    Result r;
    if (!c->answers(&r, 1) || (!tuples(r) && is_loss(*c, r))) {
      continue;
    }
    if (!tuples(r)) {
      *why = std::string(dir) + ": the catalog cannot be read";
      return status_of_error(r);
    }
    for (int i = 0; i < PQntuples(r); ++i) {
      DirectoryFile f;
      f.name = name_of_text(PQgetvalue(r, i, 0));
      bool indexed = PQgetvalue(r, i, 1)[0] == 't';
      f.kind = indexed ? DataKind::kIndexed : DataKind::kSequential;
      f.record_length =
          static_cast<uint32_t>(std::strtoul(PQgetvalue(r, i, 2), nullptr, 10));
      if (indexed) {
        FileDef d;
        parse_keys(PQgetvalue(r, i, 3), &d);
        f.key_count = d.key_count;
      }
      out->push_back(std::move(f));
    }
    std::sort(out->begin(), out->end(),
              [](const DirectoryFile& a, const DirectoryFile& b) {
                return a.name < b.name;
              });
    return kOk;
  }
  *why = std::string(dir) + ": the storage server cannot be reached";
  return kLost;
}

// Drops the file's table and sequence (the owner's function) under the
// exclusive form of the presence key, which every open holds shared:
// refused while one is there. The name keeps its catalog row, without a
// table: no file.
Status PgStorage::remove(const char* path) {
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok()) return s;
  if (!row.found || !row.has_table) return kFileNotFound;
  // An open of this process is on the same session: the server's lock
  // would not refuse it.
  if (has_open(row.number)) return kFileShared;
  Conn* c = session();
  if (!c) return kLost;
  const std::string nb = num(static_cast<uint64_t>(row.number));
  const char* v[1] = {nb.c_str()};
  c->send_sql("SELECT kalvoio.remove_file($1::integer)", 1, v);
  Result r;
  if (!c->answers(&r, 1)) return kLost;
  if (!tuples(r)) return is_loss(*c, r) ? kLost : status_of_error(r);
  const bool alone = PQgetvalue(r, 0, 0)[0] != 0;  // a binary boolean
  return alone ? kOk : kFileShared;
}

// A directory of the practice is known by the name its files' names begin
// with (as list() finds them): "DIR/x" without its "x". The owner's
// function makes it, and those above it, directories of the practice.
Status PgStorage::make_directory(const char* dir, std::string* why) {
  std::string prefix =
      file_name((std::string(dir) + "/x").c_str(), options_.name_root);
  prefix.pop_back();
  if (prefix.empty()) return kOk;  // the name root itself
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = session();
    if (!c) break;
    const char* v[1] = {prefix.c_str()};
    c->send_sql("SELECT kalvoio.make_directory($1::text)", 1, v);
    Result r;
    if (!c->answers(&r, 1) || (!tuples(r) && is_loss(*c, r))) {
      continue;
    }
    if (!tuples(r)) {
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      *why = std::string(dir) + ": " + (m ? m : "refused by the server");
      return status_of_error(r);
    }
    return kOk;
  }
  *why = std::string(dir) + ": the storage server cannot be reached";
  return kLost;
}

}  // namespace kalvoio::engine::pg

namespace kalvoio::engine {

using pg::PgStorage;

Storage* pg_storage(const char* uri, const StorageOptions& options,
                    Status* failure) {
  if (failure) *failure = kOk;
  if (!uri || (std::strncmp(uri, "postgresql://", 13) != 0 &&
               std::strncmp(uri, "postgres://", 11) != 0)) {
    if (failure) *failure = Status::class9(kErrResource);
    return nullptr;
  }
  // One storage per URI for the process's life (a copy between two servers
  // uses two at once; a test that changes the setting gets a new one while
  // the old one stays for the opens it still has). The last one asked for
  // is looked at first: the process's own, on every open.
  static std::vector<PgStorage*>* all = new std::vector<PgStorage*>;
  static PgStorage* last = nullptr;
  if (last && last->uri() == uri) return last;
  for (PgStorage* st : *all) {
    if (st->uri() == uri) return last = st;
  }
  all->push_back(last = new PgStorage(uri, options));
  return last;
}

uint64_t pg_round_trips() { return pg::round_trips(); }

}  // namespace kalvoio::engine

namespace kalvoio::engine::pg {

// Who has the file open, from pg_locks (which takes nothing) and
// pg_stat_activity: every session that holds the file's presence or
// request lock, or a record lock of it (this process's own among them:
// its opens are on the session that asks), with its client and start;
// then the prime keys of the locked records from the file's table. A
// session's program is its application name: "PROGRAM@host" is shown as
// "PROGRAM from ADDRESS (host)".
bool PgStorage::users(const char* path, std::vector<FileUser>* out,
                      std::string* why) {
  out->clear();
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok() || !row.found || !row.has_table) {
    *why = s.ok() ? "the file does not exist" : "the catalog cannot be read";
    return false;
  }
  Conn* c = session();
  if (c == nullptr) {
    *why = "the storage server cannot be reached";
    return false;
  }
  const std::string number = num(static_cast<uint64_t>(row.number));
  const char* v[1] = {number.c_str()};
  // A record lock's key is (N << 40) | identity, shown as its two 32-bit
  // halves; the sharing locks are (N, 1..4).
  c->send_sql(
      "SELECT l.pid, coalesce(a.application_name, ''), "
      "coalesce(host(a.client_addr), 'this server'), "
      "coalesce(extract(epoch FROM a.backend_start)::bigint, 0), "
      "l.objsubid, l.classid::bigint, l.objid::bigint, l.mode "
      "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted "
      "AND l.database = (SELECT oid FROM pg_database "
      "WHERE datname = current_database()) "
      "AND ((l.objsubid = 2 AND l.classid::bigint = $1::bigint "
      "AND l.objid::bigint BETWEEN 1 AND 4) "
      "OR (l.objsubid = 1 AND l.classid::bigint >> 8 = $1::bigint)) "
      "ORDER BY l.pid",
      1, v, 0);
  Result r;
  if (!c->answers(&r, 1) || !tuples(r)) {
    *why = "the server's list of locks cannot be read";
    return false;
  }
  struct Session {
    FileUser user;
    bool present = false, exclusive = false, writes = false, no_writers = false,
         request = false;
    std::vector<uint64_t> identities;
  };
  std::vector<Session> sessions;
  for (int i = 0; i < PQntuples(r); ++i) {
    const uint32_t pid =
        static_cast<uint32_t>(std::strtoul(PQgetvalue(r, i, 0), nullptr, 10));
    if (sessions.empty() || sessions.back().user.pid != pid) {
      sessions.emplace_back();
      FileUser& u = sessions.back().user;
      u.pid = pid;
      const std::string name = PQgetvalue(r, i, 1);
      const size_t at = name.rfind('@');
      u.program = name.substr(0, at) + " from " + PQgetvalue(r, i, 2);
      if (at != std::string::npos)
        u.program += " (" + name.substr(at + 1) + ")";
      u.started = std::strtoll(PQgetvalue(r, i, 3), nullptr, 10);
    }
    Session& se = sessions.back();
    const uint64_t hi = std::strtoull(PQgetvalue(r, i, 5), nullptr, 10);
    const uint64_t lo = std::strtoull(PQgetvalue(r, i, 6), nullptr, 10);
    if (std::strcmp(PQgetvalue(r, i, 4), "1") == 0) {
      se.identities.push_back(((hi & 0xFF) << 32) | lo);
      continue;
    }
    const bool exclusive =
        std::strcmp(PQgetvalue(r, i, 7), "ExclusiveLock") == 0;
    if (lo == 1) {
      se.present = true;
      se.exclusive = exclusive;
    }
    se.writes = se.writes || lo == 2;
    se.no_writers = se.no_writers || lo == 3;
    se.request = se.request || lo == 4;
  }
  // The locked records' prime keys (table names come from catalog numbers
  // only; the identities are a parameter).
  std::vector<std::pair<uint64_t, std::string>> keys;
  std::string ids = "{";
  for (const Session& se : sessions)
    for (uint64_t id : se.identities)
      ids += (ids.size() > 1 ? "," : "") + num(id);
  ids += "}";
  if (row.indexed && ids.size() > 2) {
    const char* iv[1] = {ids.c_str()};
    const std::string sql = "SELECT id, k0 FROM kalvoio.f" + number +
                            " WHERE id = ANY($1::bigint[])";
    c->send_sql(sql.c_str(), 1, iv, 1);
    Result k;
    if (c->answers(&k, 1) && tuples(k)) {
      for (int i = 0; i < PQntuples(k); ++i)
        keys.emplace_back(
            get_be64(PQgetvalue(k, i, 0)),
            std::string(PQgetvalue(k, i, 1),
                        static_cast<size_t>(PQgetlength(k, i, 1))));
    }
  }
  for (Session& se : sessions) {
    if (!se.present && !se.request && se.identities.empty()) continue;
    FileUser& u = se.user;
    if (se.exclusive)
      u.mode = "alone (no other open beside it)";
    else if (se.writes)
      u.mode = "input-output or output";
    else if (se.no_writers)
      u.mode = "input, no writer beside it";
    else if (se.present)
      u.mode = "input";
    else
      u.mode = "a call under way that holds the file (CUSTIO)";
    for (uint64_t id : se.identities) {
      std::string key = "(record " + num(id) + ", not found)";
      for (const auto& [kid, text] : keys)
        if (kid == id) key = text;
      u.locked.push_back(key);
    }
    out->push_back(std::move(u));
  }
  return true;
}

}  // namespace kalvoio::engine::pg
