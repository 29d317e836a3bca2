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
// One connection per open: the open's sharing and record locks are
// session-level advisory locks of its own session, so the server drops
// them when the open closes, its process dies, or its connection is lost,
// and two opens of one process exclude each other as opens of two
// processes do.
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
// replaced), takes its sharing again and goes on from its position
// (PgFile::resume). A session the server ended between calls is found out
// before the call sends anything (Conn::alive), so that call goes on too.
// The record locks went with the session: a change of a record the open
// had locked answers 9/079 until it locks the record again. A replace of a
// record-sequential file and a held snapshot are transactions of the lost
// session, and an open that had the file to itself (or allowed no
// writers) cannot know what others did meanwhile: such an open answers
// 9/079 until it is closed.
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
#include "engine/pg/pg_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/maintenance.h"
#include "engine/pg/pg_bulk.h"
#include "engine/pg/redact.h"
#include "engine/platform.h"
#include "engine/storage_name.h"
#include "engine/store_key.h"

namespace kalvoio::engine {
namespace {

// The process's round trips to its servers (pg_round_trips()).
std::atomic<uint64_t> g_round_trips{0};

constexpr Status kLost = Status::class9(kErrStorageLost);
constexpr Oid kByteaOid = 17, kInt8Oid = 20, kBoolOid = 16, kTextOid = 25,
              kInt4Oid = 23;

// ------------------------------------------------------------ connection

// A child of fork() inherits the parent's connections: their sockets lead
// to the parent's sessions, which hold the parent's locks. The child must
// never use them, nor finish them (PQfinish tells the server to end the
// session). The handler below runs in the child at the fork: it closes the
// child's copies of the sockets (so the parent's sessions still end when
// the parent ends) and starts a new generation; a connection made in an
// older generation is let go without a word to the server at its next use,
// and the child connects afresh.
constexpr int kSocketSlots = 1024;
std::atomic<int> g_sockets[kSocketSlots];  // a socket + 1; 0: a free slot
std::atomic<uint32_t> g_generation{0};

void forget_connections_after_fork() {
  for (std::atomic<int>& slot : g_sockets) {
    int v = slot.exchange(0);
    if (v > 0) platform::close_inherited_socket(v - 1);
  }
  g_generation.fetch_add(1);
}
struct ForkGuard {
  ForkGuard() { platform::at_fork_child(forget_connections_after_fork); }
} g_fork_guard;

// The connections a child let go of: never finished, kept reachable.
std::vector<PGconn*>& inherited_connections() {
  static std::vector<PGconn*>* v = new std::vector<PGconn*>;
  return *v;
}

// The server's notices and warnings (a session ended, a server shutting
// down) are not the application's to read: a failure is reported by its
// status, and libpq would print them on the standard error.
void drop_notice(void*, const char*) {}

// The lock-wait limit as a lock_timeout ("0": none).
std::string lock_wait_limit() {
  int64_t ms = settings().lock_wait_ms;
  return ms < 0 ? "0" : std::to_string(ms > 0 ? ms : 1);
}

// A pause point for the tests: KALVOIO_TEST_PAUSE=POINT (or POINT:N) stops
// the process (platform::stop_for_test) the first (the Nth) time it comes
// to POINT, until the test lets it go on. The points: "open" (the start of
// every open), "change" (the start of a write, rewrite or delete), "commit"
// (a record-sequential replacement about to commit).
void pause_point(const char* point) {
  static bool read = false;
  static std::string name;
  static long at = 1, hits = 0;
  if (!read) {
    read = true;
    std::string v;
    if (platform::environment_value("KALVOIO_TEST_PAUSE", &v)) {
      size_t colon = v.find(':');
      name = v.substr(0, colon);
      if (colon != std::string::npos)
        at = std::strtol(v.c_str() + colon + 1, nullptr, 10);
    }
  }
  if (name.empty() || name != point) return;
  if (++hits == at) platform::stop_for_test();
}

// One libpq connection in pipeline mode. Statements are queued, a sync
// ends a segment, results are read in order. A segment may be left
// unread (a COMMIT whose answer nobody waits for): it is read, and
// dropped, before the next result.
class Conn {
 public:
  Conn() = default;
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects with the library's keepalive defaults (the URI may set
  // others), synchronous_commit as KALVOIO_SYNC says.
  bool open(const char* uri, bool report = true) {
    const char* keys[] = {
        "keepalives",       "keepalives_idle",  "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "connect_timeout",
        "application_name", "dbname",           nullptr};
    const char* values[] = {"1",  "10",      "5", "3",    "30000",
                            "10", "kalvoio", uri, nullptr};
    pg_ = PQconnectdbParams(keys, values, 1);
    if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
      if (report) report_connect_failure(uri);
      return false;
    }
    adopt();
    if (!PQenterPipelineMode(pg_)) return false;
    const char* v[1] = {settings().sync_full ? "on" : "off"};
    // Read committed whatever the server's default: each statement sees
    // what was committed before it (the duplicate-value locks rely on it).
    send_sql(
        "SELECT set_config('synchronous_commit', $1, false), "
        "set_config('client_min_messages', 'warning', false), "
        "set_config('default_transaction_isolation', 'read committed', "
        "false)",
        1, v);
    // The waits the library relies on are bounded only by its own
    // lock-wait setting, whatever the server's or the role's settings say
    // (those that this server has).
    send_sql(
        "SELECT set_config(name, '0', false) FROM pg_catalog.pg_settings "
        "WHERE name IN ('statement_timeout', 'lock_timeout', "
        "'idle_in_transaction_session_timeout', 'idle_session_timeout', "
        "'transaction_timeout')");
    if (!sync()) return false;
    PGresult* r = next();
    bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    r = ok ? next() : nullptr;
    ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return end() && ok;
  }
  void close() {
    if (inherited()) {
      let_go();
    } else if (pg_) {
      if (slot_ >= 0) g_sockets[slot_].store(0);
      PQfinish(pg_);
    }
    pg_ = nullptr;
    slot_ = -1;
  }
  bool usable() const {
    return pg_ && !broken_ && !inherited() && PQstatus(pg_) == CONNECTION_OK;
  }
  // Usable, and not ended by the server meanwhile: what the server sent
  // since the last call is read (without waiting), so that a session the
  // server ended between calls (a restart, a failover, a terminated
  // backend: its last words and the closed socket) is found out before
  // the next call sends anything. Twice: the last words, then the end.
  bool alive() {
    if (!usable()) return false;
    for (int i = 0; i < 2; ++i)
      if (!PQconsumeInput(pg_)) return mark_broken();
    return PQstatus(pg_) == CONNECTION_OK;
  }
  // open(), tried again until `bound_ms` has passed while the server
  // cannot be reached (it is restarting, or another one takes over).
  bool open_waiting(const char* uri, int64_t bound_ms) {
    const int64_t until = platform::monotonic_ms() + bound_ms;
    for (int64_t pause = 50;; pause = pause < 800 ? pause * 2 : pause) {
      close();
      broken_ = false;
      let_go_ = false;
      count_ = head_ = deferred_ = 0;
      prepared_.clear();
      // Told only when the last attempt fails.
      const bool last = platform::monotonic_ms() + pause > until;
      if (open(uri, last)) return true;
      if (last) return false;
      platform::sleep_ms(pause);
    }
  }
  // Made before a fork that made this process: the parent's.
  bool inherited() const {
    return pg_ && generation_ != g_generation.load(std::memory_order_relaxed);
  }
  // The parent's, whether let go of already or not.
  bool parents() const { return let_go_ || inherited(); }
  bool broken() const {
    return broken_ || !pg_ || inherited() || PQstatus(pg_) != CONNECTION_OK;
  }

  // Prepares `name` (once per connection; the first use sends the
  // Prepare in the same segment as the statement).
  void prepare(int slot, const char* name, const std::string& sql, int n,
               const Oid* types) {
    if (!ours()) return;
    if (slot >= 0 && static_cast<size_t>(slot) < prepared_.size() &&
        prepared_[slot])
      return;
    if (!PQsendPrepare(pg_, name, sql.c_str(), n, types)) {
      broken_ = true;
      return;
    }
    push(kDrop);
    if (slot >= 0) {
      if (prepared_.size() <= static_cast<size_t>(slot))
        prepared_.resize(slot + 1, false);
      prepared_[slot] = true;
    }
  }
  void exec(const char* name, int n, const char* const* values,
            const int* lengths, const int* formats, int result_format = 1) {
    if (!ours()) return;
    if (!PQsendQueryPrepared(pg_, name, n, values, lengths, formats,
                             result_format)) {
      broken_ = true;
      return;
    }
    push(kKeep);
  }
  // A statement without parameters of its own worth preparing (BEGIN,
  // COMMIT, set_config): text parameters, binary results.
  void send_sql(const char* sql, int n = 0, const char* const* values = nullptr,
                int result_format = 1) {
    if (!ours()) return;
    if (!PQsendQueryParams(pg_, sql, n, nullptr, values, nullptr, nullptr,
                           result_format)) {
      broken_ = true;
      return;
    }
    push(kKeep);
  }
  bool sync() {
    if (broken_ || !ours() || !PQpipelineSync(pg_)) {
      broken_ = true;
      return false;
    }
    push(kSync);
    awaiting_ = true;
    return true;
  }
  // The next kept result of the current segment (the caller clears it);
  // nullptr when the connection broke.
  PGresult* next() {
    if (!skip_deferred()) return nullptr;
    for (;;) {
      if (count_ == 0 || kinds_[head_] == kSync) return nullptr;
      uint8_t kind = pop();
      PGresult* r = get();
      if (!r) return nullptr;
      if (kind == kKeep) return r;
      PQclear(r);
    }
  }
  // Reads the rest of the current segment, to its sync; false when the
  // connection broke.
  bool end() {
    if (!skip_deferred()) return false;
    return finish_segment();
  }
  // Leaves the segment just synced to be read, and dropped, before the
  // next read.
  void defer() { ++deferred_; }
  // The connection out of pipeline mode, every answer read (a COPY has no
  // pipeline form); nullptr when it cannot be. pipeline() goes back.
  PGconn* plain() {
    if (!usable() || !skip_deferred() || count_ != 0) return nullptr;
    if (PQpipelineStatus(pg_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(pg_))
      return nullptr;
    return pg_;
  }
  bool pipeline() {
    if (pg_ && PQpipelineStatus(pg_) == PQ_PIPELINE_OFF &&
        !PQenterPipelineMode(pg_))
      broken_ = true;
    return !broken();
  }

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
  // One result of one statement (the previous one's NULL separator read
  // first).
  PGresult* get() {
    PGresult* r = answer();
    if (!r) r = answer();
    if (!r) {
      mark_broken();
      return nullptr;
    }
    return r;
  }
  bool finish_segment() {
    while (count_ > 0) {
      uint8_t kind = pop();
      if (kind == kSync) {
        for (int empty = 0;;) {
          PGresult* r = answer();
          if (!r) {
            // Twice nothing: libpq has no statement left to answer (a send
            // that failed left the segment unsent while the connection
            // still looks whole), and the sync will never come.
            if (broken() || ++empty == 2) return mark_broken();
            continue;
          }
          empty = 0;
          ExecStatusType st = PQresultStatus(r);
          PQclear(r);
          if (st == PGRES_PIPELINE_SYNC) return true;
        }
      }
      PGresult* r = get();
      if (!r) return false;
      PQclear(r);
    }
    return !broken_;
  }
  bool skip_deferred() {
    while (deferred_ > 0) {
      --deferred_;
      if (!finish_segment()) return false;
    }
    return true;
  }
  void report_connect_failure(const char* uri);
  // A new connection of this process: its notices dropped, its socket
  // known to the fork handler.
  void adopt() {
    PQsetNoticeProcessor(pg_, drop_notice, nullptr);
    generation_ = g_generation.load();
    slot_ = -1;
    int fd = PQsocket(pg_);
    for (int i = 0; fd >= 0 && i < kSocketSlots; ++i) {
      int free_slot = 0;
      if (g_sockets[i].compare_exchange_strong(free_slot, fd + 1)) {
        slot_ = i;
        break;
      }
    }
  }
  // May this process use the connection? One inherited is let go first.
  bool ours() {
    if (inherited()) let_go();
    if (pg_) return true;
    broken_ = true;
    return false;
  }
  // Lets go of an inherited connection: its socket closed (the fork
  // handler did that for every one it knew), nothing sent, kept.
  void let_go() {
    if (slot_ < 0) platform::close_inherited_socket(PQsocket(pg_));
    inherited_connections().push_back(pg_);
    pg_ = nullptr;
    slot_ = -1;
    broken_ = true;
    let_go_ = true;
  }
  // The next result from the server. The first read after statements
  // were sent is one round trip: the process waits for the server's
  // answer (statements sent before it, deferred or not, travelled with
  // them and are answered within the same wait).
  PGresult* answer() {
    if (awaiting_) {
      awaiting_ = false;
      g_round_trips.fetch_add(1, std::memory_order_relaxed);
    }
    return PQgetResult(pg_);
  }

  PGconn* pg_ = nullptr;
  uint32_t generation_ = 0;
  int slot_ = -1;  // in g_sockets
  bool broken_ = false;
  bool let_go_ = false;  // an inherited connection, let go of
  bool awaiting_ = false;
  uint8_t kinds_[kRing] = {};
  int head_ = 0, count_ = 0;
  int deferred_ = 0;
  std::vector<bool> prepared_;
};

void Conn::report_connect_failure(const char* uri) {
  // Told once per process. libpq's message may quote the URI or a part of
  // it, a password too: it is shown only as redact_message() leaves it.
  static bool told = false;
  if (told) return;
  told = true;
  std::string why = pg_ ? PQerrorMessage(pg_) : "out of memory";
  while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
    why.pop_back();
  why = redact_message(why, uri);
  // A URI that libpq cannot read is the setting's fault alone; otherwise
  // the setting or the server may be.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri, &parse_error);
  const bool malformed = parsed == nullptr && parse_error != nullptr;
  if (parsed) PQconninfoFree(parsed);
  if (parse_error) PQfreemem(parse_error);
  if (malformed) {
    std::fprintf(stderr,
                 "kalvoio: the storage setting is not a connection URI that "
                 "can be used: %s\n"
                 "kalvoio: correct KALVOIO_STORAGE (or the kalvoio tool's "
                 "--storage); docs/deploying.md gives its form\n",
                 why.c_str());
  } else {
    std::fprintf(stderr,
                 "kalvoio: cannot connect to the storage server: %s\n"
                 "kalvoio: check the storage setting (KALVOIO_STORAGE, or the "
                 "kalvoio tool's --storage) and that the server runs and "
                 "admits it; docs/deploying.md describes both\n",
                 why.c_str());
  }
}

// Is this failed result a lost connection?
bool is_loss(const Conn& c, const PGresult* r) {
  if (!r || c.broken()) return true;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) return PQresultStatus(r) == PGRES_FATAL_ERROR && c.broken();
  return std::strncmp(state, "08", 2) == 0 ||
         std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
         std::strcmp(state, "57P03") == 0;
}

// The one message for a database that lacks (part of) the set-up.
void tell_setup(const char* what) {
  static bool told = false;
  if (told) return;
  told = true;
  std::fprintf(stderr,
               "kalvoio: the storage server's database %s; run kalvoio "
               "server-setup there (docs/deploying.md)\n",
               what);
}
constexpr char kNoCatalog[] =
    "has no kalvoio catalog: it is not set up for kalvoio";

// A failure that names a part of the set-up the database lacks (the
// schema, the catalog, or a function of the owner's): told once, with the
// way to put it right. Identifiers stay as they are in the server's
// messages whatever its language.
void tell_missing_setup(const char* state, const PGresult* r) {
  if (std::strcmp(state, "42P01") != 0 && std::strcmp(state, "3F000") != 0 &&
      std::strcmp(state, "42883") != 0)
    return;
  const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (!m) return;
  const char* what = nullptr;
  if (std::strstr(m, "\"kalvoio\"") || std::strstr(m, "kalvoio.catalog"))
    what = kNoCatalog;
  else if (std::strstr(m, "kalvoio.enter_name") ||
           std::strstr(m, "kalvoio.make_file") ||
           std::strstr(m, "kalvoio.remove_file") ||
           std::strstr(m, "kalvoio.make_directory") ||
           std::strstr(m, "kalvoio.directories"))
    what =
        "lacks the functions of this version's set-up: it was set up by an "
        "earlier version";
  if (what) tell_setup(what);
}

// The status of a server error that is not a loss.
Status status_of_error(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return Status::class9(kErrIo);
  tell_missing_setup(state, r);
  // The owner's functions: a directory that is not one of the practice's,
  // a file that another session has open.
  if (std::strcmp(state, "KV030") == 0) return kPermanentError;
  if (std::strcmp(state, "KV065") == 0) return kFileShared;
  if (std::strcmp(state, "23505") == 0) return kDuplicateKey;
  if (std::strcmp(state, "2200H") == 0 || std::strcmp(state, "53100") == 0)
    return Status::class9(kErrDiskFull);
  if (std::strncmp(state, "53", 2) == 0) return Status::class9(kErrResource);
  if (std::strcmp(state, "42501") == 0) return kOpenModeRefused;
  if (std::strcmp(state, "42P01") == 0) return Status::class9(kErrDamaged);
  return Status::class9(kErrIo);
}

bool tuples(const PGresult* r) {
  return r && PQresultStatus(r) == PGRES_TUPLES_OK;
}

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

std::string num(uint64_t v) { return std::to_string(v); }

// The hash of a key value for its lock (FNV-1a; never 0, which is the
// key's own lock). Two values with one hash only wait for each other.
uint32_t value_hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

// ------------------------------------------------------------ storage

// The name of the file at `path` in the catalog: the path as the entries
// composed it, made absolute from the working directory when it is
// relative (as the local disk would find it), with "." and ".." and
// doubled separators taken out, so that every spelling of one file names
// it alike; below KALVOIO_NAME_ROOT, the path from there, so that
// workstations that reach the practice's files by different local paths
// name them alike too (storage_name.h).
//
// The catalog keeps names as text, and a path is bytes that need not be
// UTF-8. A name is stored as its UTF-8 where it is UTF-8, so names stored
// before stay found; a byte b that is not part of a UTF-8 character is
// stored as the character U+F700 + b (one of 128 characters of the private
// use area), and so is each byte of such a character where the path holds
// one itself. The map is one to one, and the catalog's text gives the
// bytes back (name_of_text).
constexpr uint32_t kByteEscape = 0xF700;

// The length of the UTF-8 character at p (n bytes left), 0 when none
// begins there; *cp its code point.
size_t utf8_char(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v, low;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, low = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, low = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, low = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < low || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

std::string text_of_name(const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_char(p + i, n - i, &cp);
    if (len > 0 && !(cp >= kByteEscape + 0x80 && cp <= kByteEscape + 0xFF)) {
      out.append(name, i, len);
      i += len;
      continue;
    }
    // One byte, or each byte of a character that is itself an escape.
    for (size_t j = 0; j < (len ? len : 1); ++j) {
      uint32_t e = kByteEscape + p[i + j];
      out += static_cast<char>(0xE0 | (e >> 12));
      out += static_cast<char>(0x80 | ((e >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (e & 0x3F));
    }
    i += len ? len : 1;
  }
  return out;
}

std::string name_of_text(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_char(p + i, n - i, &cp);
    if (len == 3 && cp >= kByteEscape + 0x80 && cp <= kByteEscape + 0xFF) {
      out += static_cast<char>(cp - kByteEscape);
    } else {
      out.append(text + i, len ? len : 1);
    }
    i += len ? len : 1;
  }
  return out;
}

std::string file_name(const char* path) {
  std::string cwd;
  if (!platform::current_directory(&cwd)) cwd.clear();
  return text_of_name(
      storage_name(path, cwd, settings().name_root, kHostPathRules));
}

class PgFile;

// The catalog row of a path.
struct CatalogRow {
  bool found = false;
  bool has_table = false;
  int number = 0;
  bool indexed = false;
  uint32_t record_length = 0;
  FileDef def{};
};

class PgStorage final : public Storage {
 public:
  explicit PgStorage(const char* uri) : uri_(uri) {}
  const char* name() const override { return "postgresql"; }
  StorageCapabilities capabilities() const override { return {}; }
  std::string place() const override { return redact_conninfo(uri_); }
  Status open(const char* path, const FileDef& def, OpenMode mode,
              const Sharing& sharing, StoredFacts* facts,
              std::unique_ptr<StorageFile>* out) override;
  Status describe(const char* path, FileDef* def) override;
  Status rebuild(const char* path, RebuildReport* report,
                 std::string* why) override;
  Status request_lock(const char* path, intptr_t* handle) override;
  void request_unlock(intptr_t handle) override;
  Status list(const char* dir, std::vector<DirectoryFile>* out,
              std::string* why) override;
  Status remove(const char* path) override;
  Status make_directory(const char* dir, std::string* why) override;
  bool users(const char* path, std::vector<FileUser>* out,
             std::string* why) override;

  const std::string& uri() const { return uri_; }
  // Connects `c`: once this process has had a session of the server, a
  // server that cannot be reached is tried again for a while (it may be
  // restarting, or another one taking over): KALVOIO_RECONNECT_MS
  // milliseconds, 30 s unless set.
  bool connect(Conn& c) {
    int64_t bound = 0;
    if (connected_once_) {
      bound = 30000;
      std::string v;
      if (platform::environment_value("KALVOIO_RECONNECT_MS", &v)) {
        char* end = nullptr;
        long long ms = std::strtoll(v.c_str(), &end, 10);
        if (end != v.c_str() && ms >= 0) bound = ms;
      }
    }
    if (!c.open_waiting(uri_.c_str(), bound)) return false;
    connected_once_ = true;
    return true;
  }
  void link(PgFile* f) { opens_.push_back(f); }
  void unlink(PgFile* f) {
    for (size_t i = 0; i < opens_.size(); ++i) {
      if (opens_[i] == f) {
        opens_.erase(opens_.begin() + static_cast<long>(i));
        return;
      }
    }
  }
  const std::vector<PgFile*>& opens() const { return opens_; }
  // Does this process hold the request lock of file `number`? Then
  // *session names the session that holds it (its backend's process id,
  // then its start in microseconds since 1970, as text), for a commit that
  // must prove the lock still held (PgFile::close).
  // A lock a child inherited is its parent's, never the child's: its
  // proofs name no session.
  bool request_guard(int number, const std::string** session) const {
    static const std::string kNobody[2] = {"0", "0"};
    for (const Held& h : held_) {
      if (h.conn && h.number == number) {
        if (session) *session = h.conn->parents() ? kNobody : h.session;
        return true;
      }
    }
    return false;
  }

 private:
  struct Held {
    std::unique_ptr<Conn> conn;
    int number = 0;
    std::string session[2];  // backend pid, backend start
  };
  std::string uri_;
  bool connected_once_ = false;
  std::vector<PgFile*> opens_;
  std::unique_ptr<Conn> control_;  // describe, request locks' look-ups
  std::vector<std::unique_ptr<Conn>> idle_;  // request-lock connections
  std::vector<Held> held_;                   // by handle
  Conn* control();
  Status catalog_row(const char* path, CatalogRow* row);
  Status lock_request(int number, intptr_t* handle);
};

// The catalog's keys, as text: {offset,length,duplicates,...}.
void parse_keys(const char* p, FileDef* def) {
  int vals[3 * kMaxKeys];
  int n = 0;
  while (*p && n < 3 * kMaxKeys) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end = nullptr;
      vals[n++] = static_cast<int>(std::strtol(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  def->key_count = static_cast<uint8_t>(n / 3);
  for (int k = 0; k < n / 3; ++k) {
    def->keys[k].offset = static_cast<uint16_t>(vals[3 * k]);
    def->keys[k].length = static_cast<uint16_t>(vals[3 * k + 1]);
    def->keys[k].duplicates = vals[3 * k + 2] != 0;
  }
}

// Reads the catalog row of `path` on `c`: "00" (found or not), or the
// failure.
Status look_up(Conn& c, const char* path, CatalogRow* row) {
  *row = CatalogRow{};
  static const Oid types[1] = {kTextOid};
  c.prepare(-1, "",
            "SELECT number, indexed, record_length, keys::text, "
            "to_regclass('kalvoio.f' || number) IS NOT NULL "
            "FROM kalvoio.catalog WHERE path = $1",
            1, types);
  const char* v[1] = {path};
  c.exec("", 1, v, nullptr, nullptr, 0);
  if (!c.sync()) return kLost;
  Result r(c.next());
  if (!c.end() || !r) return kLost;
  if (!tuples(r)) {
    if (is_loss(c, r)) return kLost;
    Status s = status_of_error(r);
    // The statement may have failed before it ran (its preparation): is
    // the catalog there at all?
    c.send_sql("SELECT to_regclass('kalvoio.catalog') IS NOT NULL");
    if (!c.sync()) return kLost;
    Result t(c.next());
    if (!t || !c.end()) return kLost;
    if (tuples(t) && PQntuples(t) == 1 && PQgetvalue(t, 0, 0)[0] == 0)
      tell_setup(kNoCatalog);
    return s;
  }
  if (PQntuples(r) == 0) return kOk;
  row->found = true;
  row->number = std::atoi(PQgetvalue(r, 0, 0));
  row->indexed = PQgetvalue(r, 0, 1)[0] == 't';
  row->record_length = static_cast<uint32_t>(std::atol(PQgetvalue(r, 0, 2)));
  row->has_table = PQgetvalue(r, 0, 4)[0] == 't';
  row->def.organisation =
      row->indexed ? Organisation::kIndexed : Organisation::kRecordSequential;
  row->def.record_length = row->record_length;
  parse_keys(PQgetvalue(r, 0, 3), &row->def);
  return kOk;
}

// Gives `path` its catalog row (and so its number) when it has none: a
// row without a table is a name whose file does not exist (yet). "30"
// when the name's directory is not one of the practice's.
Status enter_name(Conn& c, const char* path, CatalogRow* row) {
  // Through the owner's function, which refuses ("30") a name whose
  // directory is not one of the practice's.
  const char* v[1] = {path};
  c.send_sql("SELECT kalvoio.enter_name($1::text)", 1, v);
  if (!c.sync()) return kLost;
  Result r(c.next());
  if (!r || !c.end()) return kLost;
  if (!tuples(r)) return is_loss(c, r) ? kLost : status_of_error(r);
  Status s = look_up(c, path, row);
  if (s.ok() && !row->found) s = Status::class9(kErrIo);
  return s;
}

bool same_keys(const FileDef& a, const FileDef& b) {
  return definitions_match(b, a);
}

// ------------------------------------------------------------ one open

// Statement slots of one open's connection.
enum Slot : int {
  kSlotWrite = 0,
  kSlotOld,  // the record to rewrite or delete, with its lock probe
  kSlotRewrite,
  kSlotDelete,
  kSlotTryLock,
  kSlotProbe,   // does another session hold a record lock (any kind)
  kSlotProbeX,  // ... exclusively
  kSlotUnlock,
  kSlotWait,
  kSlotWaitShared,
  kSlotCount,
  kSlotCheck,
  kSlotSeqInsert,
  kSlotSeqFetch,
  kSlotUnlockOne,
  kSlotVersion,
  kSlotValueLocks,  // a change's locks on the duplicate values it gives
  kSlotAnnounce,    // into the file's lock hint
  kSlotWithdraw,    // out of it
  kSlotSeek,        // + (key * 8 + how) * 2 + read ahead
};
static_assert(kSlotAnnounce == 17 && kSlotWithdraw == 18,
              "the statements' names p17 and p18 below");

class PgFile final : public StorageFile {
 public:
  PgFile(PgStorage* st) : st_(st) {}
  ~PgFile() override {
    if (!closed_) close();
  }

  Status start(const char* path, const FileDef& def, OpenMode mode,
               const Sharing& sharing, StoredFacts* facts);

  Status begin_read() override;
  void end_read() override;
  // Answered for the record just locked: whether the version the read
  // delivered is still its newest (try_lock looks, in the same round trip).
  bool snapshot_is_newest() override { return locked_newest_; }
  Status seek(int k, Seek how, const void* key, size_t key_length,
              unsigned flags, Entry* out) override;
  Status change(Change what, const char* record,
                const ChangeLockTest& lock_test, uint64_t* locked,
                bool* must_wait) override;
  Status write_batch(const char* records, size_t count, size_t* written,
                     Status* statuses) override;
  LockCheck try_lock(uint64_t identity) override;
  bool locked_by_other(uint64_t identity, bool for_change) override;
  bool wait_lock(uint64_t identity, bool keep, int64_t limit_ms) override;
  void release_locks() override;
  bool locked_in_this_process(uint64_t identity) override;
  Status count(uint64_t* records) override;
  Status hold_snapshot() override;
  bool bulk() const override { return indexed_ && !view_; }
  Status bulk_export(BulkExport each, void* ctx) override;
  Status bulk_import_begin(uint64_t expected) override;
  Status bulk_import_add(const BulkRecord* records, size_t count) override;
  Status bulk_import_end(bool keep) override;
  size_t check(void (*report)(void* ctx, const char* line), void* ctx) override;
  Status seq_read_next(char* record, uint32_t* length_read) override;
  Status seq_write(const char* record) override;
  Status close() override;

  bool connection_lost() const override { return lost_; }
  Status check_locks() override;
  int number() const { return number_; }
  bool holds(uint64_t identity) const {
    for (uint64_t h : held_)
      if (h == identity) return true;
    return false;
  }

 private:
  // The failure of a statement: a loss marks the open lost (its next
  // call connects again: ready()).
  Status fail(const PGresult* r) {
    if (is_loss(conn_, r)) return lost();
    return status_of_error(r);
  }
  Status lost() {
    lost_ = true;
    return kLost;
  }
  // At the start of a call: "00" when the open stands on a live session
  // with its sharing; else it connects again (resume()).
  Status ready() {
    if (!lost_ && conn_.alive()) return kOk;
    return resume();
  }
  Status resume();
  Status take_sharing(const Sharing& sharing);
  bool lock_was_lost(uint64_t identity) const {
    for (uint64_t h : lost_locks_)
      if (h == identity) return true;
    return false;
  }
  void forget_lost_lock(uint64_t identity) {
    for (size_t i = 0; i < lost_locks_.size(); ++i) {
      if (lost_locks_[i] == identity) {
        lost_locks_.erase(lost_locks_.begin() + static_cast<long>(i));
        return;
      }
    }
  }
  // Sends what has been queued and reads the answers of its `sent`
  // statements: the first failure among them, or "00".
  Status answers(int sent) {
    if (!conn_.sync()) return lost();
    Status s = kOk;
    for (int i = 0; i < sent; ++i) {
      Result r(conn_.next());
      if (!r) return lost();
      ExecStatusType st = PQresultStatus(r);
      if (s.ok() && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        s = fail(r);
    }
    if (!conn_.end()) return lost();
    return s;
  }
  // The two-key advisory locks that serialise changes giving one value to
  // key k of this file: (value_lock_class(k), 0), shared by every change
  // of one record and taken alone (exclusive) by a batch, then
  // (value_lock_class(k), value_hash(value)). The class is at least 2^24,
  // so it never meets the sharing keys (N, 1..5).
  uint32_t value_lock_class(int k) const {
    return (static_cast<uint32_t>(k) << 24) | static_cast<uint32_t>(number_);
  }
  uint64_t lock_key(uint64_t identity) const {
    return (static_cast<uint64_t>(number_) << 40) | identity;
  }
  std::string table() const { return "kalvoio.f" + num(number_); }
  std::string sequence() const { return "kalvoio.s" + num(number_); }
  std::string col(int k) const { return k == 0 ? "k0" : "a" + num(k); }
  // pg_locks: does another session hold the record lock of t.id?
  std::string probe_sql(const char* id_expr, bool exclusive_only) const;
  std::string hint_sql() const;
  void prepare(Slot s);
  void prepare_seek(int slot, int k, Seek how, int limit);
  Status make_tables();  // an output open of an indexed file
  Status from_window(int k, int i, Entry* out);
  int win_compare(int i, const void* key, size_t key_length) const;
  bool window_answers(int k, Seek how, const void* key, size_t key_length,
                      Entry* out, Status* st);
  void drop_window();
  Status announce();
  void withdraw();
  bool wait_for(uint64_t identity, bool keep, int64_t limit_ms);
  bool has_duplicates() const;
  // Queues the statement that serialises this change with every other
  // open's change giving the same value to a key with duplicates (`give`
  // per key: whether the change gives key k a value; all when null).
  void lock_values(const char* record, const bool* give);
  Status fetch_seq();
  Status copy_outcome(pg::CopyOutcome o);  // pg_bulk.h: as a status
  Status run_write(const char* record, bool in_batch, Status* one);
  Status finish_seq_segment(int extra = 0, Result* extras = nullptr);
  bool queue_guard();

  PgStorage* st_;
  Conn conn_;
  bool closed_ = true;
  bool lost_ = false;
  // An open that cannot be taken up again after a lost session: one with a
  // transaction that spans calls (a replace of a record-sequential file, a
  // held snapshot), and one whose sharing promised that nobody else
  // changes the file while it is open (exclusive, or allowing no writers):
  // another program may have changed it while this one had no session.
  bool resumable_ = true;
  Sharing sharing_{};
  // Record locks the open held when its session was lost: the server
  // dropped them, and a change of such a record is refused until the open
  // locks it again (or lets go of its locks).
  std::vector<uint64_t> lost_locks_;
  int number_ = 0;
  std::string path_;         // the catalog's name
  std::string number_text_;  // for the statements that name the number
  FileDef def_{};  // the stored keys (a view: the stored definition's)
  bool indexed_ = true;
  bool view_ = false;
  bool manual_ = false;
  OpenMode mode_ = OpenMode::kClosed;
  std::vector<uint64_t> held_;  // record locks of this open

  // Reads.
  Result last_;  // a key-only seek's row
  // The window: rows of one seek, served to the seeks after it.
  static constexpr int kReadAhead = 64;
  bool read_ahead_ = false;  // no other open can change the file
  bool exclusive_ = false;   // no other open at all
  uint64_t read_number_ = 0;
  Result win_;
  int win_key_ = -1;
  uint64_t win_read_ = 0;
  int win_pos_ = -1;
  static constexpr int kMaxWindow = kReadAhead + 2;
  int win_row_[kMaxWindow] = {};  // the result's row of each entry, in order
  int win_count_ = 0;
  int win_col_ = 0;  // the key's column
  bool win_low_whole_ = false, win_high_whole_ = false;
  bool cursor_in_window_ = false;
  bool win_answers_ = false;  // the window may answer seeks
  bool announced_ = false;    // in the file's lock hint
  // The row version of the entry last delivered, and whether the record
  // try_lock() locked last still had it then.
  bool version_valid_ = false;
  char version_ctid_[40] = {}, version_xmin_[24] = {};
  bool locked_newest_ = false;
  uint8_t cursor_[kMaxKeys][kMaxStoreKey] = {};
  size_t cursor_length_[kMaxKeys] = {};
  bool cursor_set_[kMaxKeys] = {};
  // What the last seek (or the change under way) learnt of its record's
  // lock: valid for probe_identity_ only.
  bool probe_valid_ = false;
  bool probe_for_change_ = false;
  uint64_t probe_identity_ = 0;
  bool probe_locked_ = false;

  // Record-sequential files.
  int64_t seq_pos_ = 0;   // input: last position read; output: written
  int seq_unsynced_ = 0;  // output: inserts not yet answered
  Status seq_failure_ = kOk;
  std::vector<char> seq_buf_;
  size_t seq_buf_start_ = 0, seq_buf_end_ = 0;
  bool seq_at_end_ = false;
  uint32_t seq_stored_length_ = 0;

  // An import under way (bulk_import_begin to its end).
  std::unique_ptr<pg::CopyIn> import_;
};

// After a lost session, the open's next call connects again, takes the
// open's sharing again (9/065 while another open has the file in a way
// that excludes this one: tried again at the call after), finds the file
// as it was opened, and goes on from its position (the engine's and the
// cursors' keys). The record locks of the lost session are gone.
Status PgFile::resume() {
  lost_ = true;
  // An open that a child of fork() inherited is its parent's: the child
  // never takes it up on a session of its own.
  if (conn_.parents()) resumable_ = false;
  if (closed_ || !resumable_) return kLost;
  for (uint64_t h : held_)
    if (!lock_was_lost(h)) lost_locks_.push_back(h);
  held_.clear();
  announced_ = false;
  drop_window();
  last_.reset();
  probe_valid_ = false;
  version_valid_ = false;
  locked_newest_ = false;
  if (!st_->connect(conn_)) return kLost;
  Status s = take_sharing(sharing_);
  if (s.ok()) {
    // The same file, with the same definition (an output open of another
    // program may have made it anew meanwhile).
    CatalogRow row;
    s = look_up(conn_, path_.c_str(), &row);
    if (s.ok() && (!row.found || !row.has_table || row.number != number_ ||
                   row.indexed != indexed_ ||
                   (indexed_ && (row.record_length != def_.record_length ||
                                 !same_keys(def_, row.def))))) {
      resumable_ = false;
      s = kLost;
    }
  }
  if (!s.ok()) {
    conn_.close();  // with whatever part of the sharing it took
    return s == kFileShared ? s : kLost;
  }
  lost_ = false;
  return kOk;
}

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
  char name[16];
  std::snprintf(name, sizeof name, "p%d", static_cast<int>(s));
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
  conn_.prepare(s, name, sql, n, types);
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
  char name[16];
  std::snprintf(name, sizeof name, "p%d", slot);
  conn_.prepare(slot, name, sql, n, types);
}

Status PgFile::make_tables() {
  // Emptied and made with the new definition in one transaction, by the
  // owner's function (the application role owns no table).
  const int kc = def_.key_count;
  std::string keys = "{";
  for (int k = 0; k < kc; ++k) {
    if (k) keys += ",";
    keys += num(def_.keys[k].offset) + "," + num(def_.keys[k].length) + "," +
            (def_.keys[k].duplicates ? "1" : "0");
  }
  keys += "}";
  std::string rl = num(def_.record_length), nb = num(number_);
  const char* v[4] = {nb.c_str(), indexed_ ? "t" : "f", rl.c_str(),
                      keys.c_str()};
  conn_.send_sql("BEGIN");
  conn_.send_sql(
      "SELECT kalvoio.make_file($1::integer, $2::boolean, $3::integer, "
      "$4::integer[])",
      4, v);
  int sent = 2;
  if (indexed_) conn_.send_sql("COMMIT"), ++sent;
  return answers(sent);
}

// Takes the open's sharing on its session: "00", 9/065 (another open
// has the file in a way that excludes this one), or the failure.
Status PgFile::take_sharing(const Sharing& sharing) {
  std::string nb = num(number_);
  const char* v[1] = {nb.c_str()};
  bool ok = true;
  // Under the process's request lock of the file, the open waits,
  // within the lock-wait limit, for an open that another session has
  // (that of a holder whose request lock went with its session, ending
  // its call), as a request waits for the one under way: the presence
  // key is taken by a wait, not a try.
  const bool wait = st_->request_guard(number_, nullptr);
  std::string limit = lock_wait_limit();
  const char* tv[1] = {limit.c_str()};
  const char* zero[1] = {"0"};
  if (wait) {
    conn_.send_sql("SELECT set_config('lock_timeout', $1, false)", 1, tv);
    if (!conn_.sync()) return lost();
  }
  if (sharing.exclusive) {
    conn_.send_sql(wait ? "SELECT true FROM pg_advisory_lock($1::integer, 1)"
                        : "SELECT pg_try_advisory_lock($1::integer, 1)",
                   1, v);
    if (!conn_.sync()) return lost();
  } else {
    // Writers and opens that allow none each take their own key, then
    // look for the other side's: of two racing opens at least one sees
    // the other.
    std::string sql =
        wait ? "SELECT true"
             : "SELECT pg_try_advisory_lock_shared($1::integer, 1)";
    if (sharing.writes)
      sql += " AND pg_try_advisory_lock_shared($1::integer, 2)";
    if (sharing.refuses_writers)
      sql += " AND pg_try_advisory_lock_shared($1::integer, 3)";
    if (wait) sql += " FROM pg_advisory_lock_shared($1::integer, 1)";
    conn_.send_sql(sql.c_str(), 1, v);
    std::string look =
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_locks l "
        "WHERE l.locktype = 'advisory' AND l.database = "
        "(SELECT oid FROM pg_catalog.pg_database WHERE "
        "datname = current_database()) AND l.classid = "
        "$1::integer::oid AND l.objsubid = 2 AND l.granted "
        "AND l.pid <> pg_backend_pid() AND l.objid IN (";
    look += sharing.writes ? "3" : "0";
    look += sharing.refuses_writers ? ", 2)" : ")";
    look += ")";
    conn_.send_sql(look.c_str(), 1, v);
    if (!conn_.sync()) return lost();
  }
  if (wait) {
    conn_.send_sql("SELECT set_config('lock_timeout', $1, false)", 1, zero);
    if (!conn_.sync()) return lost();
    Result t(conn_.next());
    if (!t || !conn_.end()) return lost();
  }
  Result a(conn_.next());
  Result b(a && !sharing.exclusive ? conn_.next() : nullptr);
  if (!a || (!sharing.exclusive && !b) || !conn_.end()) return lost();
  if (wait) {
    Result z(conn_.next());
    if (!z || !conn_.end()) return lost();
  }
  // The wait ran out (lock_timeout): the open is refused.
  const char* state =
      tuples(a) ? nullptr : PQresultErrorField(a, PG_DIAG_SQLSTATE);
  if (wait && state && std::strcmp(state, "55P03") == 0) return kFileShared;
  if (!tuples(a)) return fail(a);
  if (!sharing.exclusive && !tuples(b)) return fail(b);
  ok = PQgetvalue(a, 0, 0)[0] != 0 &&
       (sharing.exclusive || PQgetvalue(b, 0, 0)[0] == 0);
  if (!ok) return kFileShared;  // the connection goes, and its locks
  return kOk;
}

Status PgFile::start(const char* path, const FileDef& def, OpenMode mode,
                     const Sharing& sharing, StoredFacts* facts) {
  if (!st_->connect(conn_)) return kLost;
  CatalogRow row;
  Status s = look_up(conn_, path, &row);
  if (!s.ok()) return s;
  const bool want_indexed = def.organisation == Organisation::kIndexed;
  bool exists = row.found && row.has_table;
  if (!exists && mode != OpenMode::kOutput) return kFileNotFound;
  if (exists && row.indexed && !want_indexed && mode != OpenMode::kInput)
    return kAttributeConflict;  // a view only reads
  if (exists && !row.indexed && want_indexed)
    return Status::class9(kErrNotEngineFile);
  if (!want_indexed && mode == OpenMode::kInputOutput &&
      !(exists && row.indexed))
    return kOpenModeRefused;
  if (exists && row.indexed && want_indexed && mode != OpenMode::kOutput &&
      !same_keys(def, row.def))
    return kAttributeConflict;

  if (!row.found) {
    s = enter_name(conn_, path, &row);
    if (!s.ok()) return s;
  }
  number_ = row.number;
  number_text_ = num(static_cast<uint64_t>(number_));
  path_ = path;

  // Sharing, before anything changes.
  sharing_ = sharing;
  resumable_ = !sharing.exclusive && !sharing.refuses_writers;
  s = take_sharing(sharing);
  if (!s.ok()) return s;

  exclusive_ = sharing.exclusive;
  read_ahead_ =
      sharing.exclusive ||
      (sharing.refuses_writers && !sharing.writes && mode == OpenMode::kInput);
  indexed_ = want_indexed || (exists && row.indexed);
  view_ = exists && row.indexed && !want_indexed;
  manual_ = def.lock_mode == LockMode::kManual;
  mode_ = mode;
  if (mode == OpenMode::kOutput) {
    def_ = def;
    s = make_tables();
    if (!s.ok()) return s;
    if (!indexed_) {
      // The replace stays one transaction until the close.
      resumable_ = false;
      seq_pos_ = 0;
      seq_unsynced_ = 0;
      seq_failure_ = kOk;
    }
  } else if (indexed_) {
    def_ = row.def;
    def_.record_length = row.record_length;
  } else {
    def_ = def;
    seq_stored_length_ = row.record_length;
  }
  if (!indexed_ && mode == OpenMode::kInput) {
    seq_buf_.assign(size_t{512} * (row.record_length + 1) + def.record_length,
                    0);
    seq_buf_start_ = seq_buf_end_ = 0;
    seq_pos_ = 0;
    seq_at_end_ = false;
  }
  facts->indexed = indexed_;
  if (indexed_) {
    facts->stored = def_;
    facts->stored.organisation = Organisation::kIndexed;
  }
  closed_ = false;
  st_->link(this);
  return kOk;
}

// ------------------------------------------------------------ reads

Status PgFile::begin_read() {
  if (Status r = ready(); !r.ok()) return r;
  ++read_number_;
  locked_newest_ = false;
  return kOk;
}

void PgFile::end_read() {
  last_.reset();
  probe_valid_ = false;
  // The window answers seeks after its read only where no other open can
  // change the file (and this open's own changes drop it); elsewhere it is
  // kept only for a rewrite of the record just read, which it guards.
  if (!read_ahead_) {
    win_answers_ = false;
    cursor_in_window_ = false;
  }
}

int PgFile::win_compare(int i, const void* key, size_t key_length) const {
  int r = win_row_[i];
  size_t n = static_cast<size_t>(PQgetlength(win_, r, win_col_));
  int c = std::memcmp(PQgetvalue(win_, r, win_col_), key,
                      n < key_length ? n : key_length);
  if (c != 0) return c;
  return n < key_length ? -1 : n > key_length ? 1 : 0;
}

// Delivers window entry `i` as the seek's entry.
Status PgFile::from_window(int k, int i, Entry* out) {
  const int r = win_row_[i], c = win_col_;
  const char* ek = PQgetvalue(win_, r, c);
  size_t ekl = static_cast<size_t>(PQgetlength(win_, r, c));
  if (ekl > kMaxStoreKey || PQgetlength(win_, r, c + 1) != 8)
    return Status::class9(kErrDamaged);
  win_pos_ = i;
  std::memcpy(cursor_[k], ek, ekl);
  cursor_length_[k] = ekl;
  cursor_set_[k] = true;
  cursor_in_window_ = true;
  *out = Entry{};
  out->key = reinterpret_cast<const uint8_t*>(ek);
  out->key_length = ekl;
  out->identity = get_be64(PQgetvalue(win_, r, c + 1));
  out->record = PQgetvalue(win_, r, c + 2);
  out->record_length = static_cast<size_t>(PQgetlength(win_, r, c + 2));
  // What the window learnt of the record's lock holds for the read that
  // fetched it; with the file to itself no other open can hold one.
  probe_for_change_ = false;
  probe_identity_ = out->identity;
  if (exclusive_) {
    probe_valid_ = true;
    probe_locked_ = false;
  } else {
    // NULL: some session holds record locks of the file (ask when asked).
    probe_valid_ =
        manual_ && win_read_ == read_number_ && !PQgetisnull(win_, r, c + 3);
    probe_locked_ = false;
  }
  version_valid_ = false;
  if (manual_ && PQgetlength(win_, r, c + 4) < 40 &&
      PQgetlength(win_, r, c + 5) < 24) {
    std::snprintf(version_ctid_, sizeof version_ctid_, "%.*s",
                  PQgetlength(win_, r, c + 4), PQgetvalue(win_, r, c + 4));
    std::snprintf(version_xmin_, sizeof version_xmin_, "%.*s",
                  PQgetlength(win_, r, c + 5), PQgetvalue(win_, r, c + 5));
    version_valid_ = true;
  }
  return kOk;
}

// A seek answered by the window, when it can be: its entries are one
// ordered run of key win_key_'s entries from one snapshot, with nothing
// before the first when win_low_whole_ and nothing after the last when
// win_high_whole_.
bool PgFile::window_answers(int k, Seek how, const void* key, size_t key_length,
                            Entry* out, Status* st) {
  if (!win_ || !win_answers_ || win_key_ != k) return false;
  const int n = win_count_;
  switch (how) {
    case Seek::kCurrent:
      if (!cursor_in_window_ || win_pos_ < 0 || win_pos_ >= n) return false;
      *st = from_window(k, win_pos_, out);
      return true;
    // The first (last) entry of the file is the window's first (last) when
    // nothing lies before (after) it; an empty window tells that the file
    // is empty only when it is whole at both ends. (One that found nothing
    // from a key on, say from a record just deleted, says nothing of the
    // entries below the key.)
    case Seek::kFirst:
      if (!win_low_whole_ || (n == 0 && !win_high_whole_)) return false;
      *st = n > 0 ? from_window(k, 0, out) : kAtEnd;
      return true;
    case Seek::kLast:
      if (!win_high_whole_ || (n == 0 && !win_low_whole_)) return false;
      *st = n > 0 ? from_window(k, n - 1, out) : kAtEnd;
      return true;
    case Seek::kNext:
    case Seek::kPrevious: {
      if (!cursor_in_window_) return false;
      int i = how == Seek::kNext ? win_pos_ + 1 : win_pos_ - 1;
      if (i >= 0 && i < n) {
        *st = from_window(k, i, out);
        return true;
      }
      if ((i >= n && win_high_whole_) || (i < 0 && win_low_whole_)) {
        *st = kAtEnd;
        return true;
      }
      return false;
    }
    case Seek::kAtLeast:
    case Seek::kEqual: {
      // The first entry not below the key, when the window tells it.
      int j = 0;
      while (j < n && win_compare(j, key, key_length) < 0) ++j;
      bool known = j < n ? (j > 0 || win_low_whole_ ||
                            win_compare(j, key, key_length) == 0)
                         : (win_high_whole_ && (n > 0 || win_low_whole_));
      if (!known) return false;
      if (how == Seek::kAtLeast) {
        *st = j < n ? from_window(k, j, out) : kAtEnd;
        return true;
      }
      // kEqual: the prime key's own record, or the first entry whose
      // value begins with the key.
      bool match =
          j < n &&
          (k == 0 ? win_compare(j, key, key_length) == 0
                  : static_cast<size_t>(PQgetlength(win_, win_row_[j],
                                                    win_col_)) >= key_length &&
                        std::memcmp(PQgetvalue(win_, win_row_[j], win_col_),
                                    key, key_length) == 0);
      *st = match ? from_window(k, j, out) : kNotFound;
      return true;
    }
  }
  return false;
}

void PgFile::drop_window() {
  win_.reset();
  win_key_ = -1;
  win_count_ = 0;
  cursor_in_window_ = false;
}

Status PgFile::seek(int k, Seek how, const void* key, size_t key_length,
                    unsigned flags, Entry* out) {
  if (lost_) return kLost;
  if (!indexed_ || k < 0 || k >= def_.key_count) return kReadNotAllowed;
  last_.reset();
  probe_valid_ = false;
  const bool key_only = (flags & kKeyOnly) != 0;
  if ((how == Seek::kNext || how == Seek::kPrevious) && !cursor_set_[k])
    how = how == Seek::kNext ? Seek::kFirst : Seek::kLast;
  Status answered;
  if (window_answers(k, how, key, key_length, out, &answered)) {
    if (key_only && answered.ok()) {
      out->record = nullptr;  // the key is all that was asked for
      out->record_length = 0;
      out->identity = 0;
      probe_valid_ = false;
    }
    return answered;
  }
  // The cursor's entry again, when the window no longer has it: looked
  // up by its storage key.
  const bool current = how == Seek::kCurrent;
  if (current) {
    if (!cursor_set_[k]) return kNotFound;
    key = cursor_[k];
    key_length = cursor_length_[k];
    how = Seek::kAtLeast;
  }
  // Key-only seeks fetch a window too: the engine moves by keys and then
  // asks for the record it ends on. A browse where nothing else can change
  // the file reads ahead.
  const bool ahead = read_ahead_ && !(how == Seek::kEqual);
  const int limit = ahead ? kReadAhead : 3;
  const int slot =
      kSlotSeek + ((k * 8 + static_cast<int>(how)) * 2 + (ahead ? 1 : 0));
  const char* v[1] = {nullptr};
  int len[1] = {0};
  const int fmt[1] = {1};
  int n = 0;
  if (how == Seek::kAtLeast || how == Seek::kEqual) {
    v[0] = static_cast<const char*>(key);
    len[0] = static_cast<int>(key_length);
    n = 1;
  } else if (how == Seek::kNext || how == Seek::kPrevious) {
    v[0] = reinterpret_cast<const char*>(cursor_[k]);
    len[0] = static_cast<int>(cursor_length_[k]);
    n = 1;
  }
  prepare_seek(slot, k, how, limit);
  char name[16];
  std::snprintf(name, sizeof name, "p%d", slot);
  conn_.exec(name, n, v, len, fmt);
  if (!conn_.sync()) return lost();
  Result r(conn_.next());
  if (!r || !conn_.end()) return lost();
  if (!tuples(r)) return fail(r);
  const int rows = PQntuples(r);
  // The rows become the window, in key order.
  win_.reset(r.r);
  r.r = nullptr;
  win_key_ = k;
  win_answers_ = true;
  win_read_ = read_number_;
  win_pos_ = -1;
  cursor_in_window_ = false;
  win_low_whole_ = win_high_whole_ = false;
  win_count_ = 0;
  win_col_ = 0;
  if (rows > kMaxWindow) return Status::class9(kErrDamaged);
  if (how == Seek::kLast || how == Seek::kPrevious) {
    for (int i = rows - 1; i >= 0; --i) win_row_[win_count_++] = i;
    win_high_whole_ = how == Seek::kLast;
    win_low_whole_ = rows < limit;
  } else {
    for (int i = 0; i < rows; ++i) win_row_[win_count_++] = i;
    win_low_whole_ = how == Seek::kFirst;
    win_high_whole_ = !(how == Seek::kEqual && k == 0) && rows < limit;
  }
  // The seek's own answer: the nearest entry in its direction (the first
  // from the key on), or the first or last.
  const int n_all = win_count_;
  const int at = how == Seek::kLast || how == Seek::kPrevious ? n_all - 1 : 0;
  if (at < 0 || at >= n_all)
    return how == Seek::kEqual || current ? kNotFound : kAtEnd;
  if (how == Seek::kEqual || current) {
    size_t el = static_cast<size_t>(PQgetlength(win_, win_row_[at], win_col_));
    const char* ev = PQgetvalue(win_, win_row_[at], win_col_);
    bool match =
        k == 0 || current
            ? el == key_length && std::memcmp(ev, key, key_length) == 0
            : el >= key_length && std::memcmp(ev, key, key_length) == 0;
    if (!match) return kNotFound;
  }
  Status st = from_window(k, at, out);
  if (key_only && st.ok()) {
    out->record = nullptr;  // the key is all that was asked for
    out->record_length = 0;
    out->identity = 0;
    probe_valid_ = false;
  }
  return st;
}

// ------------------------------------------------------------ changes

bool PgFile::has_duplicates() const {
  for (int k = 1; k < def_.key_count; ++k)
    if (def_.keys[k].duplicates) return true;
  return false;
}

void PgFile::lock_values(const char* record, const bool* give) {
  prepare(kSlotValueLocks);
  static const char kTrue = 1, kFalse = 0;
  const char* v[2 * kMaxKeys];
  int len[2 * kMaxKeys], fmt[2 * kMaxKeys];
  char hash[kMaxKeys][4];
  int n = 0;
  for (int k = 1; k < def_.key_count; ++k) {
    const KeyDef& kd = def_.keys[k];
    if (!kd.duplicates) continue;
    put_be32(hash[k], value_hash(record + kd.offset, kd.length));
    v[n] = !give || give[k] ? &kTrue : &kFalse;
    len[n] = 1;
    fmt[n++] = 1;
    v[n] = hash[k];
    len[n] = 4;
    fmt[n++] = 1;
  }
  char name[16];
  std::snprintf(name, sizeof name, "p%d", static_cast<int>(kSlotValueLocks));
  conn_.exec(name, n, v, len, fmt);
}

// A write or rewrite that gives a key with duplicates a value waits, in
// the same round trip and transaction, for every other open's change that
// gives it the same value, and only then looks for an earlier record with
// the value and draws its places. So of two writers of one value the
// second always answers "02", and places follow the order in which the
// changes were committed (a reader that passed a duplicate finds no new
// one before it). An open that no other open shares has nobody to wait for.
Status PgFile::run_write(const char* record, bool in_batch, Status* one) {
  const bool lock = !in_batch && !exclusive_ && has_duplicates();
  if (lock) lock_values(record, nullptr);
  prepare(kSlotWrite);
  const int kc = def_.key_count;
  const char* v[kMaxKeys + 1];
  int len[kMaxKeys + 1], fmt[kMaxKeys + 1];
  for (int k = 0; k < kc; ++k) {
    v[k] = record + def_.keys[k].offset;
    len[k] = def_.keys[k].length;
    fmt[k] = 1;
  }
  v[kc] = record;
  len[kc] = static_cast<int>(def_.record_length);
  fmt[kc] = 1;
  conn_.exec("p0", kc + 1, v, len, fmt);
  if (in_batch) return kOk;
  if (!conn_.sync()) return lost();
  Result locks(lock ? conn_.next() : nullptr);
  Result r(conn_.next());
  if ((lock && !locks) || !r || !conn_.end()) return lost();
  if (lock && !tuples(locks)) return fail(locks);
  if (!tuples(r)) return fail(r);
  if (PQgetisnull(r, 0, 0)) {
    *one = kDuplicateKey;
  } else {
    *one = PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt : kOk;
  }
  return kOk;
}

Status PgFile::change(Change what, const char* record,
                      const ChangeLockTest& lock_test, uint64_t* locked,
                      bool* must_wait) {
  pause_point("change");
  if (Status r = ready(); !r.ok()) return r;
  if (!indexed_ || view_)
    return what == Change::kWrite ? kWriteNotAllowed : kUpdateNotAllowed;
  const int kc = def_.key_count;
  const KeyDef& pk = def_.keys[0];
  // The record as the window has it, when this open just read it: its
  // storage keys and identity guard the change, which is made only on the
  // record still as it was (else it is read again below).
  Result seen;
  int seen_row = -1;
  if (what == Change::kRewrite && win_) {
    const int keys_at = win_col_ + (manual_ ? 6 : 4);
    for (int i = 0; i < win_count_ && seen_row < 0; ++i) {
      int r = win_row_[i];
      if (PQgetlength(win_, r, keys_at) == pk.length &&
          std::memcmp(PQgetvalue(win_, r, keys_at), record + pk.offset,
                      pk.length) == 0)
        seen_row = r;
    }
    if (seen_row >= 0) {
      seen.r = win_.r;
      win_.r = nullptr;
    }
  }
  const int seen_keys = win_col_ + (manual_ ? 6 : 4);
  const int seen_col = win_col_;
  drop_window();
  if (what == Change::kWrite) {
    Status one = kOk;
    Status s = run_write(record, false, &one);
    return s.ok() ? one : s;
  }
  prepare(kSlotOld);
  for (;;) {
    uint64_t identity = 0;
    const char* old_rec = nullptr;
    size_t old_len = 0;
    const char* old_key[kMaxKeys] = {};
    int old_key_len[kMaxKeys] = {};
    bool probe_known = false;
    Result old;
    if (seen_row >= 0) {
      identity = get_be64(PQgetvalue(seen, seen_row, seen_col + 1));
      old_rec = PQgetvalue(seen, seen_row, seen_col + 2);
      old_len = static_cast<size_t>(PQgetlength(seen, seen_row, seen_col + 2));
      for (int k = 1; k < kc; ++k) {
        old_key[k] = PQgetvalue(seen, seen_row, seen_keys + k);
        old_key_len[k] = PQgetlength(seen, seen_row, seen_keys + k);
      }
      seen_row = -1;  // once: a second attempt reads the record
    } else {
      // The record as it is now, and whether another open holds its lock.
      const char* v0[1] = {record + pk.offset};
      const int l0[1] = {pk.length}, f0[1] = {1};
      conn_.exec("p1", 1, v0, l0, f0);
      if (!conn_.sync()) return lost();
      old.reset(conn_.next());
      if (!old || !conn_.end()) return lost();
      if (!tuples(old)) return fail(old);
      if (PQntuples(old) == 0) return kNotFound;
      identity = get_be64(PQgetvalue(old, 0, 0));
      old_rec = PQgetvalue(old, 0, 1);
      old_len = static_cast<size_t>(PQgetlength(old, 0, 1));
      for (int k = 1; k < kc; ++k) {
        old_key[k] = PQgetvalue(old, 0, 1 + k);
        old_key_len[k] = PQgetlength(old, 0, 1 + k);
      }
      probe_known = manual_ && !PQgetisnull(old, 0, 1 + kc);
    }
    if (lock_test.test) {
      probe_valid_ = probe_known;
      probe_for_change_ = true;
      probe_identity_ = identity;
      probe_locked_ = false;
      LockCheck lc = lock_test.test(lock_test.ctx, identity);
      probe_valid_ = false;
      if (lost_) return kLost;  // the test's answer was the loss's
      if (lc == LockCheck::kNoHint) return Status::class9(kErrResource);
      if (lc != LockCheck::kFree) {
        *locked = identity;
        *must_wait = lc == LockCheck::kRetry;
        return kRecordLocked;
      }
    }
    // A record whose lock went with a lost session: another program may
    // have locked and changed it since. The change is refused with the
    // loss (as check_locks() reports it) until the open locks the record
    // again or lets go of its locks.
    if (lock_was_lost(identity)) return kLost;
    char idb[8];
    put_be64(idb, identity);
    Result r;
    if (what == Change::kDelete) {
      prepare(kSlotDelete);
      const char* v[2] = {record + pk.offset, idb};
      const int l[2] = {pk.length, 8}, f[2] = {1, 1};
      conn_.exec("p3", 2, v, l, f);
      if (!conn_.sync()) return lost();
      r.reset(conn_.next());
      if (!r || !conn_.end()) return lost();
      if (PQresultStatus(r) != PGRES_COMMAND_OK) return fail(r);
      if (std::atoi(PQcmdTuples(r)) == 1) return kOk;
      continue;  // changed meanwhile: look again
    }
    prepare(kSlotRewrite);
    const char* v[4 + 3 * kMaxKeys];
    int l[4 + 3 * kMaxKeys], f[4 + 3 * kMaxKeys];
    static const char kTrue = 1, kFalse = 0;
    bool any = false;
    v[0] = record + pk.offset;
    l[0] = pk.length;
    v[2] = record;
    l[2] = static_cast<int>(def_.record_length);
    v[3] = idb;
    l[3] = 8;
    bool give[kMaxKeys] = {};
    bool lock = false;
    for (int k = 1; k < kc; ++k) {
      const KeyDef& kd = def_.keys[k];
      bool changed =
          old_len < size_t{kd.offset} + kd.length ||
          std::memcmp(old_rec + kd.offset, record + kd.offset, kd.length) != 0;
      any |= changed;
      give[k] = changed && kd.duplicates;
      lock |= give[k] && !exclusive_;
      int b = 4 + 3 * (k - 1);
      v[b] = changed ? &kTrue : &kFalse;
      l[b] = 1;
      v[b + 1] = record + kd.offset;
      l[b + 1] = kd.length;
      v[b + 2] = old_key[k];
      l[b + 2] = old_key_len[k];
    }
    v[1] = any ? &kTrue : &kFalse;
    l[1] = 1;
    for (int i = 0; i < 4 + 3 * (kc - 1); ++i) f[i] = 1;
    // A changed value of a key with duplicates: as a write's (run_write).
    if (lock) lock_values(record, give);
    conn_.exec("p2", 4 + 3 * (kc - 1), v, l, f);
    if (!conn_.sync()) return lost();
    Result locks(lock ? conn_.next() : nullptr);
    r.reset(conn_.next());
    if ((lock && !locks) || !r || !conn_.end()) return lost();
    if (lock && !tuples(locks)) return fail(locks);
    if (!tuples(r)) return fail(r);
    if (get_be64(PQgetvalue(r, 0, 0)) != 1) continue;
    return PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt : kOk;
  }
}

Status PgFile::write_batch(const char* records, size_t count, size_t* written,
                           Status* statuses) {
  if (written) *written = 0;
  if (Status r = ready(); !r.ok()) return r;
  if (!indexed_ || view_) return kWriteNotAllowed;
  drop_window();
  // One transaction; the statements go out in segments of a few hundred,
  // each segment one round trip. A batch in a shared file holds every key
  // with duplicates to itself until it commits (one lock per key rather
  // than per value: a batch gives many values, and holding them in the
  // order they come could deadlock with another batch).
  conn_.send_sql("BEGIN");
  const bool lock = !exclusive_ && has_duplicates();
  if (lock) {
    std::string sql = "SELECT true";
    for (int k = 1; k < def_.key_count; ++k)
      if (def_.keys[k].duplicates)
        sql += ", pg_advisory_xact_lock(" + num(value_lock_class(k)) + ", 0)";
    conn_.send_sql(sql.c_str());
  }
  if (!conn_.sync()) return lost();
  {
    Result b(conn_.next());
    Result l(lock ? conn_.next() : nullptr);
    if (!b || (lock && !l) || !conn_.end()) return lost();
    if (PQresultStatus(b) != PGRES_COMMAND_OK) return fail(b);
    if (lock && !tuples(l)) {
      Status failure = fail(l);
      conn_.send_sql("ROLLBACK");
      if (conn_.sync()) {
        Result rb(conn_.next());
        conn_.end();
      }
      return failure;
    }
  }
  size_t done = 0;
  Status failure = kOk;
  const size_t rl = def_.record_length;
  for (size_t i = 0; i < count && failure.ok();) {
    size_t end = i + 256 < count ? i + 256 : count;
    for (size_t j = i; j < end; ++j) {
      Status unused;
      run_write(records + j * rl, true, &unused);
    }
    if (!conn_.sync()) return lost();
    for (size_t j = i; j < end; ++j) {
      Result r(conn_.next());
      if (!r) return lost();
      if (!failure.ok()) continue;
      if (!tuples(r)) {
        failure = fail(r);
        continue;
      }
      Status one = PQgetisnull(r, 0, 0)     ? kDuplicateKey
                   : PQgetvalue(r, 0, 1)[0] ? kDuplicateAlt
                                            : kOk;
      if (!(one == kDuplicateKey)) ++done;
      if (statuses) statuses[j] = one;
    }
    if (!conn_.end()) return lost();
    i = end;
  }
  conn_.send_sql(failure.ok() ? "COMMIT" : "ROLLBACK");
  if (!conn_.sync()) return lost();
  Result c(conn_.next());
  if (!c || !conn_.end()) return lost();
  if (!failure.ok()) return failure;
  if (PQresultStatus(c) != PGRES_COMMAND_OK) return fail(c);
  if (written) *written = done;
  return kOk;
}

// ------------------------------------------------------------ locks

LockCheck PgFile::try_lock(uint64_t identity) {
  if (lost_) return LockCheck::kLocked;
  if (holds(identity)) return LockCheck::kFree;
  prepare(kSlotTryLock);
  const bool announcing = !announced_;
  if (announcing) {
    prepare(kSlotAnnounce);
    conn_.exec("p17", 0, nullptr, nullptr, nullptr);
  }
  char kb[8], ib[8];
  put_be64(kb, lock_key(identity));
  put_be64(ib, identity);
  const bool look = version_valid_ && probe_identity_ == identity;
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  conn_.exec("p4", 1, v, l, f);
  if (look) {
    prepare(kSlotVersion);
    const char* vv[3] = {version_ctid_, version_xmin_, ib};
    const int vl[3] = {0, 0, 8}, vf[3] = {0, 0, 1};
    conn_.exec("p15", 3, vv, vl, vf);
  }
  locked_newest_ = false;
  if (!conn_.sync()) {
    lost();
    return LockCheck::kLocked;
  }
  if (announcing) {
    Result a(conn_.next());
    if (!a) {
      lost();
      return LockCheck::kLocked;
    }
    announced_ = tuples(a);
  }
  Result r(conn_.next());
  Result newest(look && r ? conn_.next() : nullptr);
  if (!r || (look && !newest) || !conn_.end()) {
    lost();
    return LockCheck::kLocked;
  }
  if (!tuples(r) || PQgetvalue(r, 0, 0)[0] == 0) {
    if (!tuples(r)) fail(r);
    if (held_.empty()) withdraw();
    return LockCheck::kLocked;
  }
  held_.push_back(identity);
  forget_lost_lock(identity);
  locked_newest_ = look && tuples(newest) && PQgetvalue(newest, 0, 0)[0] != 0;
  return LockCheck::kFree;
}

// In the file's lock hint from before this open's first record lock
// until after its last (probe_sql()).
Status PgFile::announce() {
  if (announced_) return kOk;
  prepare(kSlotAnnounce);
  conn_.exec("p17", 0, nullptr, nullptr, nullptr);
  if (!conn_.sync()) return lost();
  Result r(conn_.next());
  if (!r || !conn_.end()) return lost();
  if (!tuples(r)) return fail(r);
  announced_ = true;
  return kOk;
}

void PgFile::withdraw() {
  if (!announced_ || lost_) return;
  prepare(kSlotWithdraw);
  conn_.exec("p18", 0, nullptr, nullptr, nullptr);
  announced_ = false;
  if (!conn_.sync()) {
    lost();
    return;
  }
  Result r(conn_.next());
  if (!r || !conn_.end()) lost();
}

bool PgFile::locked_by_other(uint64_t identity, bool for_change) {
  if (lost_) return true;
  if (probe_valid_ && probe_identity_ == identity &&
      probe_for_change_ == for_change)
    return probe_locked_;
  Slot s = for_change ? kSlotProbe : kSlotProbeX;
  prepare(s);
  char kb[8];
  put_be64(kb, lock_key(identity));
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  char name[16];
  std::snprintf(name, sizeof name, "p%d", static_cast<int>(s));
  conn_.exec(name, 1, v, l, f);
  if (!conn_.sync()) {
    lost();
    return true;
  }
  Result r(conn_.next());
  if (!r || !conn_.end()) {
    lost();
    return true;
  }
  if (!tuples(r)) {
    fail(r);
    return true;
  }
  return PQgetvalue(r, 0, 0)[0] != 0;
}

bool PgFile::wait_lock(uint64_t identity, bool keep, int64_t limit_ms) {
  if (lost_) return false;
  if (keep && holds(identity)) return true;
  if (keep && !announce().ok()) return false;
  bool got = wait_for(identity, keep, limit_ms);
  if (!got && held_.empty()) withdraw();
  return got;
}

bool PgFile::wait_for(uint64_t identity, bool keep, int64_t limit_ms) {
  Slot s = keep ? kSlotWait : kSlotWaitShared;
  prepare(s);
  // The limit as the session's lock_timeout for this one statement (its
  // own segment, so that the reset runs whatever the wait's outcome).
  std::string limit =
      limit_ms < 0 ? "0"
                   : num(static_cast<uint64_t>(limit_ms > 0 ? limit_ms : 1));
  const char* tv[1] = {limit.c_str()};
  conn_.send_sql("SELECT set_config('lock_timeout', $1, false)", 1, tv);
  if (!conn_.sync()) return lost(), false;
  char kb[8];
  put_be64(kb, lock_key(identity));
  const char* v[1] = {kb};
  const int l[1] = {8}, f[1] = {1};
  char name[16];
  std::snprintf(name, sizeof name, "p%d", static_cast<int>(s));
  conn_.exec(name, 1, v, l, f);
  if (!conn_.sync()) return lost(), false;
  const char* zero[1] = {"0"};
  conn_.send_sql("SELECT set_config('lock_timeout', $1, false)", 1, zero);
  if (!conn_.sync()) return lost(), false;
  Result a(conn_.next());
  if (!a || !conn_.end()) return lost(), false;
  Result b(conn_.next());
  if (!b || !conn_.end()) return lost(), false;
  Result c(conn_.next());
  if (!c || !conn_.end()) return lost(), false;
  if (!tuples(b)) {
    if (is_loss(conn_, b)) lost();
    return false;  // lock_timeout: the limit ran out
  }
  if (keep) {
    held_.push_back(identity);
    forget_lost_lock(identity);
  }
  return true;
}

void PgFile::release_locks() {
  lost_locks_.clear();  // let go of: nothing to refuse any more
  if (held_.empty() || lost_) {
    held_.clear();
    withdraw();
    return;
  }
  // The locks and the open's place in the lock hint, in one round trip.
  if (held_.size() == 1) {
    prepare(kSlotUnlockOne);
    char kb[8];
    put_be64(kb, lock_key(held_[0]));
    const char* v[1] = {kb};
    const int l[1] = {8}, f[1] = {1};
    conn_.exec("p14", 1, v, l, f);
  } else {
    prepare(kSlotUnlock);
    std::string list = "{";
    for (size_t i = 0; i < held_.size(); ++i) {
      if (i) list += ",";
      list += std::to_string(static_cast<int64_t>(lock_key(held_[i])));
    }
    list += "}";
    const char* v[1] = {list.c_str()};
    conn_.exec("p7", 1, v, nullptr, nullptr);
  }
  held_.clear();
  const bool withdrawing = announced_;
  if (withdrawing) {
    prepare(kSlotWithdraw);
    conn_.exec("p18", 0, nullptr, nullptr, nullptr);
    announced_ = false;
  }
  if (!conn_.sync()) {
    lost();
    return;
  }
  Result r(conn_.next());
  Result w(withdrawing && r ? conn_.next() : nullptr);
  if (!r || (withdrawing && !w) || !conn_.end()) lost();
}

// The record locks of this open are its session's advisory locks: while
// the session lives it has them all (nothing else takes them away), and
// pg_locks says so.
Status PgFile::check_locks() {
  if (lost_ || !lost_locks_.empty()) return kLost;
  std::string list = "{";
  for (size_t i = 0; i < held_.size(); ++i) {
    if (i) list += ",";
    list += std::to_string(static_cast<int64_t>(lock_key(held_[i])));
  }
  list += "}";
  const char* v[1] = {list.c_str()};
  conn_.send_sql(
      "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = "
      "'advisory' AND pid = pg_backend_pid() AND granted AND objsubid = 1 "
      "AND ((classid::bigint << 32) | objid::bigint) = ANY ($1::bigint[])",
      1, v);
  if (!conn_.sync()) return lost();
  Result r(conn_.next());
  if (!r || !conn_.end()) return lost();
  if (!tuples(r)) return fail(r);
  if (get_be64(PQgetvalue(r, 0, 0)) != held_.size()) return kLost;
  return kOk;
}

bool PgFile::locked_in_this_process(uint64_t identity) {
  for (PgFile* g : st_->opens())
    if (g != this && g->number() == number_ && g->holds(identity)) return true;
  return false;
}

// ------------------------------------------------------------ whole file

// A transaction of the open's own session that reads only: its first
// statement (here, before the call returns) takes the snapshot that every
// later statement of the session sees. The close ends it with the
// session.
Status PgFile::hold_snapshot() {
  if (Status r = ready(); !r.ok()) return r;
  if (mode_ != OpenMode::kInput) return kReadNotAllowed;
  conn_.send_sql("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  conn_.send_sql("SELECT 1");
  resumable_ = false;  // the snapshot goes with the session
  return answers(2);
}

// ------------------------------------------------------------ whole file

Status PgFile::copy_outcome(pg::CopyOutcome o) {
  if (o.broken || !conn_.pipeline()) {
    PQclear(o.error);
    return lost();
  }
  if (o.error) {
    Result r(o.error);
    return fail(r);
  }
  return o.status;
}

Status PgFile::bulk_export(BulkExport each, void* ctx) {
  if (lost_) return kLost;
  if (!indexed_ || view_ || mode_ == OpenMode::kOutput || import_)
    return kReadNotAllowed;
  drop_window();
  PGconn* pg = conn_.plain();
  if (!pg) return lost();
  return copy_outcome(pg::copy_out(pg, table(), def_, each, ctx));
}

Status PgFile::bulk_import_begin(uint64_t) {
  if (lost_) return kLost;
  if (!indexed_ || view_ || !exclusive_ || import_) return kWriteNotAllowed;
  drop_window();
  PGconn* pg = conn_.plain();
  if (!pg) return lost();
  import_ = std::make_unique<pg::CopyIn>(pg, table(), num(number_), def_);
  pg::CopyOutcome o = import_->begin();
  if (o.ok()) return kOk;  // out of pipeline mode until the end
  import_.reset();
  return copy_outcome(o);
}

Status PgFile::bulk_import_add(const BulkRecord* records, size_t count) {
  if (lost_) return kLost;
  if (!import_) return kWriteNotAllowed;
  pg::CopyOutcome o = import_->add(records, count);
  if (o.ok()) return kOk;
  import_.reset();  // given up
  return copy_outcome(o);
}

Status PgFile::bulk_import_end(bool keep) {
  if (!import_) return kWriteNotAllowed;
  pg::CopyOutcome o = import_->end(keep && !lost_);
  import_.reset();
  if (lost_) {
    PQclear(o.error);
    return kLost;
  }
  return copy_outcome(o);
}

Status PgFile::count(uint64_t* records) {
  *records = 0;
  if (Status r = ready(); !r.ok()) return r;
  prepare(kSlotCount);
  conn_.exec("p10", 0, nullptr, nullptr, nullptr);
  if (!conn_.sync()) return lost();
  Result r(conn_.next());
  if (!r || !conn_.end()) return lost();
  if (!tuples(r)) return fail(r);
  *records = get_be64(PQgetvalue(r, 0, 0));
  return kOk;
}

size_t PgFile::check(void (*report)(void* ctx, const char* line), void* ctx) {
  CheckFaults faults{report, ctx};
  if (!indexed_ || view_) return 0;
  if (!ready().ok()) {
    faults.add("storage cannot be read", 0);
    return faults.count;
  }
  prepare(kSlotCheck);
  const int kc = def_.key_count;
  std::vector<char> after;  // the last prime key seen
  for (;;) {
    const char* v[1] = {after.data()};
    const int l[1] = {static_cast<int>(after.size())}, f[1] = {1};
    static const char empty = 0;
    if (after.empty()) v[0] = &empty;
    conn_.exec("p11", 1, v, l, f);
    if (!conn_.sync()) {
      lost();
      faults.add("storage cannot be read", 0);
      return faults.count;
    }
    Result r(conn_.next());
    if (!r || !conn_.end() || !tuples(r)) {
      if (!r || is_loss(conn_, r)) lost();
      faults.add("storage cannot be read", 0);
      return faults.count;
    }
    int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
      const char* k0 = PQgetvalue(r, i, 0);
      size_t k0l = static_cast<size_t>(PQgetlength(r, i, 0));
      const char* rec = PQgetvalue(r, i, 2);
      size_t rl = static_cast<size_t>(PQgetlength(r, i, 2));
      after.assign(k0, k0 + k0l);
      if (rl != def_.record_length) {
        faults.add("record of the wrong length", 0);
        continue;
      }
      if (k0l != def_.keys[0].length ||
          std::memcmp(k0, rec + def_.keys[0].offset, k0l) != 0)
        faults.add("record stored under a prime key it does not hold", 0);
      for (int k = 1; k < kc; ++k) {
        const KeyDef& kd = def_.keys[k];
        const char* a = PQgetvalue(r, i, 2 + k);
        size_t al = static_cast<size_t>(PQgetlength(r, i, 2 + k));
        size_t want = kd.length + (kd.duplicates ? 8u : 0u);
        if (al != want || std::memcmp(a, rec + kd.offset, kd.length) != 0)
          faults.add("record without its alternate key entry", k);
      }
    }
    if (rows < 500) break;
  }
  return faults.count;
}

// ------------------------------------------------------------ sequential

Status PgFile::fetch_seq() {
  prepare(kSlotSeqFetch);
  char pb[8];
  put_be64(pb, static_cast<uint64_t>(seq_pos_));
  const char* v[1] = {pb};
  const int l[1] = {8}, f[1] = {1};
  conn_.exec("p13", 1, v, l, f);
  if (!conn_.sync()) return lost();
  Result r(conn_.next());
  if (!r || !conn_.end()) return lost();
  if (!tuples(r)) return fail(r);
  int rows = PQntuples(r);
  if (rows < 512) seq_at_end_ = true;
  // Keep what is left of the bytes, then append the new records.
  size_t left = seq_buf_end_ - seq_buf_start_;
  std::memmove(seq_buf_.data(), seq_buf_.data() + seq_buf_start_, left);
  seq_buf_start_ = 0;
  seq_buf_end_ = left;
  for (int i = 0; i < rows; ++i) {
    size_t n = static_cast<size_t>(PQgetlength(r, i, 1));
    if (seq_buf_end_ + n > seq_buf_.size()) seq_buf_.resize(seq_buf_end_ + n);
    std::memcpy(seq_buf_.data() + seq_buf_end_, PQgetvalue(r, i, 1), n);
    seq_buf_end_ += n;
    seq_pos_ = static_cast<int64_t>(get_be64(PQgetvalue(r, i, 0)));
  }
  return kOk;
}

Status PgFile::seq_read_next(char* record, uint32_t* length_read) {
  if (Status r = ready(); !r.ok()) return r;
  if (indexed_ || mode_ != OpenMode::kInput) return kReadNotAllowed;
  const size_t want = def_.record_length;
  // The file is a stream of bytes in file order, read a record length at a
  // time, as a plain file is.
  while (seq_buf_end_ - seq_buf_start_ < want && !seq_at_end_) {
    Status s = fetch_seq();
    if (!s.ok()) return s;
  }
  size_t have = seq_buf_end_ - seq_buf_start_;
  if (have == 0) return kAtEnd;
  size_t n = have < want ? have : want;
  std::memcpy(record, seq_buf_.data() + seq_buf_start_, n);
  seq_buf_start_ += n;
  if (length_read) *length_read = static_cast<uint32_t>(n);
  return n < want ? kLengthMismatch : kOk;
}

Status PgFile::finish_seq_segment(int extra, Result* extras) {
  if (!conn_.sync()) return lost();
  for (int i = 0; i < seq_unsynced_; ++i) {
    Result r(conn_.next());
    if (!r) return lost();
    if (seq_failure_.ok() && PQresultStatus(r) != PGRES_COMMAND_OK)
      seq_failure_ = fail(r);
  }
  seq_unsynced_ = 0;
  for (int i = 0; i < extra; ++i) {
    extras[i].reset(conn_.next());
    if (!extras[i]) return lost();
  }
  if (!conn_.end()) return lost();
  return seq_failure_;
}

// A replacement made under the process's request lock of the file commits
// only while that lock is provably held: in the replacement's own
// transaction, holding the fence (N, 6) until it ends, it finds the lock's
// session (by its process id and start) holding (N, 4) in pg_locks. A
// new holder passes the fence after it has the lock (lock_request), so
// either this commit is over before the new holder reads, or the lock had
// gone before the proof and nothing is committed. Queues the two
// statements when the process holds the lock; false when it does not.
bool PgFile::queue_guard() {
  const std::string* session = nullptr;
  if (!st_->request_guard(number_, &session)) return false;
  const char* v[3] = {number_text_.c_str(), session[0].c_str(),
                      session[1].c_str()};
  conn_.send_sql("SELECT pg_advisory_xact_lock($1::integer, 6)", 1, v);
  conn_.send_sql(
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_locks l JOIN "
      "pg_catalog.pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
      "'advisory' AND l.database = (SELECT oid FROM pg_catalog.pg_database "
      "WHERE datname = current_database()) AND l.classid = "
      "$1::integer::oid AND l.objid = 4 AND l.objsubid = 2 AND l.granted "
      "AND l.pid = $2::integer AND (extract(epoch FROM a.backend_start) * "
      "1000000)::bigint = $3::bigint)",
      3, v);
  return true;
}

Status PgFile::seq_write(const char* record) {
  if (lost_) return kLost;
  if (indexed_ || mode_ != OpenMode::kOutput) return kWriteNotAllowed;
  if (!seq_failure_.ok()) return seq_failure_;
  prepare(kSlotSeqInsert);
  char pb[8];
  put_be64(pb, static_cast<uint64_t>(++seq_pos_));
  const char* v[2] = {pb, record};
  const int l[2] = {8, static_cast<int>(def_.record_length)}, f[2] = {1, 1};
  conn_.exec("p12", 2, v, l, f);
  if (++seq_unsynced_ >= 256) return finish_seq_segment();
  return kOk;
}

Status PgFile::close() {
  if (closed_) return kOk;
  if (import_) bulk_import_end(false);
  Status s = kOk;
  if (!indexed_ && mode_ == OpenMode::kOutput) {
    // The replace: every write and the emptying commit together, or
    // nothing of them does.
    pause_point("commit");
    if (lost_) {
      s = kLost;
    } else {
      Result guard[2];
      const bool guarded = queue_guard();
      s = finish_seq_segment(guarded ? 2 : 0, guard);
      if (s.ok() && guarded) {
        if (!tuples(guard[0])) {
          s = fail(guard[0]);
        } else if (!tuples(guard[1])) {
          s = fail(guard[1]);
        } else if (PQgetvalue(guard[1], 0, 0)[0] == 0) {
          // The request lock went with its session: whatever this call
          // read may be another holder's by now.
          s = kLost;
        }
      }
      if (!lost_) {  // (a failed proof leaves the connection usable)
        conn_.send_sql(s.ok() ? "COMMIT" : "ROLLBACK");
        if (!conn_.sync()) {
          s = kLost;
        } else {
          Result r(conn_.next());
          if (!r || !conn_.end()) {
            s = kLost;
          } else if (s.ok() && PQresultStatus(r) != PGRES_COMMAND_OK) {
            s = fail(r);
          }
        }
      }
    }
  }
  last_.reset();
  if (!lost_ && conn_.usable()) {
    // The locks go before the close returns: the server ends a session a
    // moment after its connection closes, and another open told of this
    // close must find them free at once.
    conn_.send_sql("SELECT pg_advisory_unlock_all()");
    if (conn_.sync()) {
      Result r(conn_.next());
      conn_.end();
    }
  }
  conn_.close();  // whatever it held goes with the session
  held_.clear();
  closed_ = true;
  st_->unlink(this);
  return s;
}

// ------------------------------------------------------------ storage

Status PgStorage::open(const char* path, const FileDef& def, OpenMode mode,
                       const Sharing& sharing, StoredFacts* facts,
                       std::unique_ptr<StorageFile>* out) {
  pause_point("open");
  auto f = std::make_unique<PgFile>(this);
  Status s = f->start(file_name(path).c_str(), def, mode, sharing, facts);
  if (!s.ok()) return s;
  *out = std::move(f);
  return kOk;
}

Conn* PgStorage::control() {
  if (control_ && control_->alive()) return control_.get();
  control_ = std::make_unique<Conn>();
  if (!connect(*control_)) {
    control_.reset();
    return nullptr;
  }
  return control_.get();
}

// The catalog row of `path` on the control connection. That connection
// holds nothing (no lock, no open), so one found dead is replaced.
Status PgStorage::catalog_row(const char* path, CatalogRow* row) {
  const std::string name = file_name(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = control();
    if (!c) return kLost;
    Status s = look_up(*c, name.c_str(), row);
    if (!(s == kLost)) return s;
    control_.reset();
  }
  return kLost;
}

Status PgStorage::describe(const char* path, FileDef* def) {
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok()) return s;
  if (!row.found || !row.has_table) return kFileNotFound;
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
    Conn* c = control();
    if (!c) return kLost;
    s = enter_name(*c, file_name(path).c_str(), &row);
    // In a directory that is not one of the practice's there is no file to
    // lock, as the local disk finds no directory for its lock file.
    if (s == kPermanentError) return kFileNotFound;
    if (!s.ok()) return s;
  }
  // An idle connection found dead is replaced (it held no lock); the
  // connection of a granted request lock is never replaced.
  for (int attempt = 0;; ++attempt) {
    s = lock_request(row.number, handle);
    if (!(s == kLost) || attempt == 1) return s;
  }
}

Status PgStorage::lock_request(int number, intptr_t* handle) {
  std::unique_ptr<Conn> conn;
  while (!idle_.empty() && !conn) {
    conn = std::move(idle_.back());
    idle_.pop_back();
    if (!conn->alive()) conn.reset();
  }
  if (!conn) {
    conn = std::make_unique<Conn>();
    if (!connect(*conn)) return kLost;
  }
  std::string limit = lock_wait_limit();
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
  conn->sync();
  Result a(conn->next());
  bool ok = a && conn->end();
  Result b(ok ? conn->next() : nullptr);
  Result fence(ok && b ? conn->next() : nullptr);
  ok = ok && b && fence && conn->end();
  Result z(ok ? conn->next() : nullptr);
  ok = ok && z && conn->end();
  if (!ok) return kLost;
  if (!tuples(b)) {
    if (is_loss(*conn, b)) return kLost;
    idle_.push_back(std::move(conn));
    return kRecordLocked;
  }
  if (!tuples(fence) || PQgetisnull(fence, 0, 3)) {
    // Granted, but the fence was not passed in time (or the session not
    // named): the lock goes with the connection.
    const bool loss = is_loss(*conn, fence);
    conn.reset();
    return loss ? kLost : kRecordLocked;
  }
  size_t slot = 0;
  while (slot < held_.size() && held_[slot].conn) ++slot;
  if (slot == held_.size()) held_.emplace_back();
  held_[slot].conn = std::move(conn);
  held_[slot].number = number;
  held_[slot].session[0] = PQgetvalue(fence, 0, 2);
  held_[slot].session[1] = PQgetvalue(fence, 0, 3);
  *handle = static_cast<intptr_t>(slot);
  return kOk;
}

void PgStorage::request_unlock(intptr_t handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= held_.size()) return;
  Held& h = held_[static_cast<size_t>(handle)];
  if (!h.conn) return;
  std::string nb = num(h.number);
  const char* nv[1] = {nb.c_str()};
  h.conn->send_sql("SELECT pg_advisory_unlock($1::integer, 4)", 1, nv);
  bool ok = h.conn->sync();
  Result r(ok ? h.conn->next() : nullptr);
  ok = ok && r && h.conn->end() && tuples(r);
  if (ok) idle_.push_back(std::move(h.conn));
  h.conn.reset();  // a broken one is closed: its lock went with it
}

// The files of a directory are the catalog's names that begin as a file's
// name right in that directory begins (the name of "DIR/x" without its
// "x": "" for the name root itself, whose files' names are bare) and hold
// no further separator; a name without a table is no file.
Status PgStorage::list(const char* dir, std::vector<DirectoryFile>* out,
                       std::string* why) {
  out->clear();
  std::string prefix = file_name((std::string(dir) + "/x").c_str());
  prefix.pop_back();
  const std::string sep_text = "/";
  static const Oid types[2] = {kTextOid, kTextOid};
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = control();
    if (!c) break;
    c->prepare(-1, "",
               "SELECT substr(path, length($1) + 1), indexed, record_length, "
               "keys::text FROM kalvoio.catalog "
               "WHERE left(path, length($1)) = $1 "
               "AND strpos(substr(path, length($1) + 1), $2) = 0 "
               "AND length(path) > length($1) "
               "AND to_regclass('kalvoio.f' || number) IS NOT NULL",
               2, types);
    const char* v[2] = {prefix.c_str(), sep_text.c_str()};
    c->exec("", 2, v, nullptr, nullptr, 0);
    Result r(c->sync() ? c->next() : nullptr);
    if (!r || !c->end() || (!tuples(r) && is_loss(*c, r))) {
      control_.reset();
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
  Conn c;
  if (!connect(c)) return kLost;
  const std::string nb = num(static_cast<uint64_t>(row.number));
  const char* v[1] = {nb.c_str()};
  c.send_sql("SELECT kalvoio.remove_file($1::integer)", 1, v);
  if (!c.sync()) return kLost;
  Result r(c.next());
  if (!r || !c.end()) return kLost;
  if (!tuples(r)) return is_loss(c, r) ? kLost : status_of_error(r);
  const bool alone = PQgetvalue(r, 0, 0)[0] != 0;  // a binary boolean
  return alone ? kOk : kFileShared;
}

// A directory of the practice is known by the name its files' names begin
// with (as list() finds them): "DIR/x" without its "x". The owner's
// function makes it, and those above it, directories of the practice.
Status PgStorage::make_directory(const char* dir, std::string* why) {
  std::string prefix = file_name((std::string(dir) + "/x").c_str());
  prefix.pop_back();
  if (prefix.empty()) return kOk;  // the name root itself
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn* c = control();
    if (!c) break;
    const char* v[1] = {prefix.c_str()};
    c->send_sql("SELECT kalvoio.make_directory($1::text)", 1, v);
    Result r(c->sync() ? c->next() : nullptr);
    if (!r || !c->end() || (!tuples(r) && is_loss(*c, r))) {
      control_.reset();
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

}  // namespace

Storage* pg_storage(const char* uri, Status* failure) {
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
  all->push_back(last = new PgStorage(uri));
  return last;
}

uint64_t pg_round_trips() {
  return g_round_trips.load(std::memory_order_relaxed);
}

}  // namespace kalvoio::engine

namespace kalvoio::engine {

// Who has the file open, from pg_locks (which takes nothing) and
// pg_stat_activity: every other session that holds the file's presence
// or request lock, or a record lock of it, with its client and start;
// then the prime keys of the locked records from the file's table.
bool PgStorage::users(const char* path, std::vector<FileUser>* out,
                      std::string* why) {
  out->clear();
  CatalogRow row;
  Status s = catalog_row(path, &row);
  if (!s.ok() || !row.found || !row.has_table) {
    *why = s.ok() ? "the file does not exist" : "the catalog cannot be read";
    return false;
  }
  Conn* c = control();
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
      "AND l.pid <> pg_backend_pid() "
      "AND ((l.objsubid = 2 AND l.classid::bigint = $1::bigint "
      "AND l.objid::bigint BETWEEN 1 AND 4) "
      "OR (l.objsubid = 1 AND l.classid::bigint >> 8 = $1::bigint)) "
      "ORDER BY l.pid",
      1, v, 0);
  Result r(c->sync() ? c->next() : nullptr);
  if (!r || !c->end() || !tuples(r)) {
    control_.reset();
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
      u.program =
          std::string(PQgetvalue(r, i, 1)) + " from " + PQgetvalue(r, i, 2);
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
    Result k(c->sync() ? c->next() : nullptr);
    if (k && c->end() && tuples(k)) {
      for (int i = 0; i < PQntuples(k); ++i)
        keys.emplace_back(
            get_be64(PQgetvalue(k, i, 0)),
            std::string(PQgetvalue(k, i, 1),
                        static_cast<size_t>(PQgetlength(k, i, 1))));
    } else {
      control_.reset();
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

}  // namespace kalvoio::engine
