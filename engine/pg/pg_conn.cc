// The connection to the server: one libpq connection in pipeline mode
// (pg_conn.h), what a child of fork() does with its parent's connections,
// and the server's failures as statuses.
#include "engine/pg/pg_conn.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/pg/redact.h"
#include "engine/platform.h"

namespace kalvoio::engine::pg {
namespace {

// The process's round trips to its servers (pg_round_trips()).
std::atomic<uint64_t> g_round_trips{0};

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

}  // namespace

uint64_t round_trips() { return g_round_trips.load(std::memory_order_relaxed); }

// The lock-wait limit as a lock_timeout ("0": none).
std::string lock_wait_limit(int64_t lock_wait_ms) {
  return lock_wait_ms < 0 ? "0"
                          : std::to_string(lock_wait_ms > 0 ? lock_wait_ms : 1);
}

std::string application_name() {
  static const std::string name = [] {
    std::string program = platform::program_name(),
                host = platform::host_name();
    std::string n = (program.empty() ? "kalvoio" : program) + "@" +
                    (host.empty() ? "?" : host);
    for (char& c : n)
      if (c < 0x20 || c > 0x7E) c = '?';
    if (n.size() > 63) n.resize(63);
    return n;
  }();
  return name;
}

// ------------------------------------------------------------ Conn

bool Conn::open(const char* uri, bool sync_full, bool report) {
  const char* keys[] = {
      "keepalives",       "keepalives_idle",  "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "connect_timeout",
      "application_name", "dbname",           nullptr};
  const std::string& app = application_name();
  const char* values[] = {"1",  "10",        "5", "3",    "30000",
                          "10", app.c_str(), uri, nullptr};
  pg_ = PQconnectdbParams(keys, values, 1);
  if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
    if (report) report_connect_failure(uri);
    return false;
  }
  adopt();
  if (!PQenterPipelineMode(pg_)) return false;
  const char* v[1] = {sync_full ? "on" : "off"};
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

void Conn::close() {
  if (inherited()) {
    let_go();
  } else if (pg_) {
    if (slot_ >= 0) g_sockets[slot_].store(0);
    PQfinish(pg_);
  }
  pg_ = nullptr;
  slot_ = -1;
}

bool Conn::alive() {
  if (!usable()) return false;
  for (int i = 0; i < 2; ++i)
    if (!PQconsumeInput(pg_)) return mark_broken();
  return PQstatus(pg_) == CONNECTION_OK;
}

bool Conn::open_waiting(const char* uri, bool sync_full, int64_t bound_ms) {
  const int64_t until = platform::monotonic_ms() + bound_ms;
  for (int64_t pause = 50;; pause = pause < 800 ? pause * 2 : pause) {
    close();
    broken_ = false;
    let_go_ = false;
    count_ = head_ = deferred_ = 0;
    prepared_.clear();
    // Told only when the last attempt fails.
    const bool last = platform::monotonic_ms() + pause > until;
    if (open(uri, sync_full, last)) return true;
    if (last) return false;
    platform::sleep_ms(pause);
  }
}

bool Conn::inherited() const {
  return pg_ && generation_ != g_generation.load(std::memory_order_relaxed);
}

void Conn::prepare(int slot, const std::string& sql, int n, const Oid* types) {
  if (!ours()) return;
  if (slot >= 0 && static_cast<size_t>(slot) < prepared_.size() &&
      prepared_[slot])
    return;
  char name[16] = "";
  if (slot >= 0) std::snprintf(name, sizeof name, "p%d", slot);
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

void Conn::exec(int slot, int n, const char* const* values, const int* lengths,
                const int* formats, int result_format) {
  if (!ours()) return;
  char name[16] = "";
  if (slot >= 0) std::snprintf(name, sizeof name, "p%d", slot);
  if (!PQsendQueryPrepared(pg_, name, n, values, lengths, formats,
                           result_format)) {
    broken_ = true;
    return;
  }
  push(kKeep);
}

void Conn::send_sql(const char* sql, int n, const char* const* values,
                    int result_format) {
  if (!ours()) return;
  if (!PQsendQueryParams(pg_, sql, n, nullptr, values, nullptr, nullptr,
                         result_format)) {
    broken_ = true;
    return;
  }
  push(kKeep);
}

bool Conn::sync() {
  if (broken_ || !ours() || !PQpipelineSync(pg_)) {
    broken_ = true;
    return false;
  }
  push(kSync);
  awaiting_ = true;
  return true;
}

PGresult* Conn::next() {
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

bool Conn::end() {
  if (!skip_deferred()) return false;
  return finish_segment();
}

bool Conn::read(Result* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i].reset(next());
    if (!out[i]) return false;
  }
  return end();
}

PGconn* Conn::plain() {
  if (!usable() || !skip_deferred() || count_ != 0) return nullptr;
  if (PQpipelineStatus(pg_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(pg_))
    return nullptr;
  return pg_;
}

bool Conn::pipeline() {
  if (pg_ && PQpipelineStatus(pg_) == PQ_PIPELINE_OFF &&
      !PQenterPipelineMode(pg_))
    broken_ = true;
  return !broken();
}

// One result of one statement (the previous one's NULL separator read
// first).
PGresult* Conn::get() {
  PGresult* r = answer();
  if (!r) r = answer();
  if (!r) {
    mark_broken();
    return nullptr;
  }
  return r;
}

bool Conn::finish_segment() {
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

bool Conn::skip_deferred() {
  while (deferred_ > 0) {
    --deferred_;
    if (!finish_segment()) return false;
  }
  return true;
}

// A new connection of this process: its notices dropped, its socket
// known to the fork handler.
void Conn::adopt() {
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
bool Conn::ours() {
  if (inherited()) let_go();
  if (pg_) return true;
  broken_ = true;
  return false;
}

// Lets go of an inherited connection: its socket closed (the fork
// handler did that for every one it knew), nothing sent, kept.
void Conn::let_go() {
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
PGresult* Conn::answer() {
  if (awaiting_) {
    awaiting_ = false;
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
  }
  return PQgetResult(pg_);
}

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
const char kNoCatalog[] =
    "has no kalvoio catalog: it is not set up for kalvoio";

// A failure that names a part of the set-up the database lacks (the
// schema, the catalog, or a function of the owner's): told once, with the
// way to put it right. Identifiers stay as they are in the server's
// messages whatever its language.
static void tell_missing_setup(const char* state, const PGresult* r) {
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
           std::strstr(m, "kalvoio.mark_file") ||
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

}  // namespace kalvoio::engine::pg
