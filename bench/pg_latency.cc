// Calls of the claim entry (CLAIMIO) on a PostgreSQL server across a link
// with a network's latency, against bare libpq sending the statements of
// each call as one pipeline segment, and the same on the server's loopback.
//
// The network: two namespaces made here, the server's and the
// workstation's, each with a tap device; a VDE hub on the server's tap and
// a wirefilter between the hub and the workstation's tap add the delay.
// wirefilter delays in whole milliseconds only, so the link carries 1 ms
// one way and none the other: the same 1 ms on every round trip as 0.5 ms
// each way. Only the addresses of these two namespaces are used.
//
// Per call, N calls a row, on a file of 384-byte claims (14-byte claim
// key, 8-byte group shared by a hundred claims):
//   write       "40" in random key order
//   read-key    "30" by random key
//   read-next   "31" through the file on an input-output open that other
//               programs share (no read ahead)
//   read-prev   "32" back through the file on the same open
//   rewrite-50  "50": read with lock, rewrite, release
//   delete      "60" by key
// The floor, one pipeline segment a call: INSERT; SELECT by key; keyset
// SELECT (k0 > last ORDER BY k0 LIMIT 1); the same backwards; try-lock,
// SELECT, UPDATE,
// unlock; try-lock, DELETE, unlock. Beside the last two, each as one
// statement: the UPDATE (the DELETE) of the record whose transaction lock
// it took.
//
// The entry runs twice a round: as the library stood before its changes
// applied their lock tests themselves (engine::use_changes_at_once(false):
// "50" and "60" ask the storage step by step, "32" looks from its key and
// steps back), and as it is now.
//
// Round trips are counted: the library's by its own counter
// (engine::storage_round_trips()), the floor's by its segments. The
// latency is the median round trip of a one-row SELECT on the floor's
// connection, 200 before its calls and 200 after. KALVOIO_SYNC=off and
// synchronous_commit off: the figures are the network's and the server's work,
// not the disk's.
//
// Usage (as root): pg_latency [N] (500). Settings: LAT_ROUNDS (5, each
// figure the median over them), LAT_DELAY_MS (the round trip's delay, 1).
#include <fcntl.h>
#include <libpq-fe.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compare/claim_keys.h"
#include "engine/file.h"
#include "tests/pg_server.h"

using namespace kalvoio;

namespace {

constexpr size_t kRec = claim_keys::kRecLen;
constexpr double kPhaseLimitUs = 300e6;  // a phase that takes longer ends it

double now_us() { return claim_keys::now_us(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pg_latency: %s\n", what.c_str());
  std::exit(1);
}

bool run(const std::string& cmd) {
  return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// ------------------------------------------------------------- network

constexpr char kServerAddr[] = "10.214.0.1", kClientAddr[] = "10.214.0.2";

// The two namespaces, their taps, the hub and the wirefilter; all of it
// goes at exit, also after a failure.
struct Net {
  std::string server, client, tap_s, tap_c, dir;
  bool made = false;

  static Net& the() {
    static Net n;
    return n;
  }

  std::string make(int delay_ms) {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    for (const char* tool :
         {"/usr/sbin/ip", "/usr/bin/vde_switch", "/usr/bin/wirefilter"})
      if (::access(tool, X_OK) != 0)
        return std::string(tool) + " not found (make bench-latency-deps)";
    const std::string id = std::to_string(::getpid());
    server = "kvlat-s" + id;
    client = "kvlat-c" + id;
    tap_s = "kvl" + id + "s";
    tap_c = "kvl" + id + "c";
    char t[] = "/tmp/kvlat.XXXXXX";
    if (!::mkdtemp(t)) return "cannot make a temporary directory";
    dir = t;
    made = true;
    std::atexit([] { Net::the().teardown(); });
    const std::string s = "/usr/sbin/ip -n " + server + " ",
                      c = "/usr/sbin/ip -n " + client + " ";
    const std::string steps[] = {
        "/usr/sbin/ip netns add " + server,
        "/usr/sbin/ip netns add " + client,
        s + "tuntap add " + tap_s + " mode tap",
        c + "tuntap add " + tap_c + " mode tap",
        s + "addr add " + kServerAddr + "/24 dev " + tap_s,
        c + "addr add " + kClientAddr + "/24 dev " + tap_c,
        s + "link set lo up",
        c + "link set lo up",
        s + "link set " + tap_s + " up",
        c + "link set " + tap_c + " up",
    };
    for (const std::string& step : steps)
      if (!run(step))
        return "cannot make the network namespaces (" + step + ")";
    // The hub on the server's tap; the wirefilter, from the workstation's
    // namespace, between the hub's socket and the workstation's tap. Its
    // shell records its process group, which the teardown ends.
    if (std::system(("/usr/sbin/ip netns exec " + server +
                     " /usr/bin/vde_switch --daemon --hub --tap " + tap_s +
                     " --sock " + dir + "/hub --pidfile " + dir +
                     "/hub.pid </dev/null >" + dir + "/hub.log 2>&1")
                        .c_str()) != 0)
      return "vde_switch did not start (see " + dir + "/hub.log)";
    if (!wait_file(dir + "/hub.pid")) return "vde_switch wrote no pid";
    const std::string filter = "exec /usr/bin/wirefilter -v " + dir +
                               "/hub:tap://" + tap_c + " -d LR" +
                               std::to_string(delay_ms);
    if (std::system(("/usr/sbin/ip netns exec " + client +
                     " /usr/bin/setsid -f /bin/sh -c 'echo $$ >" + dir +
                     "/filter.pid; sleep infinity | " + filter +
                     "' </dev/null >" + dir + "/filter.log 2>&1")
                        .c_str()) != 0)
      return "wirefilter did not start";
    if (!wait_file(dir + "/filter.pid")) return "wirefilter wrote no pid";
    ::usleep(500 * 1000);  // the filter attaches to the hub and the tap
    return "";
  }

  // Waits (at most 10 s) for a pid file that holds a number.
  static bool wait_file(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      if (read_pid(path) > 0) return true;
      ::usleep(100 * 1000);
    }
    return false;
  }
  static pid_t read_pid(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    long v = 0;
    if (std::fscanf(f, "%ld", &v) != 1) v = 0;
    std::fclose(f);
    return static_cast<pid_t>(v);
  }
  // True when process `pid` is running `name` (a pid file's process, not
  // another that took its number since).
  static bool runs(pid_t pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    for (size_t i = 0; i < n; ++i)
      if (buf[i] == '\0') buf[i] = ' ';
    return std::strstr(buf, name) != nullptr;
  }

  void teardown() {
    if (!made) return;
    made = false;
    pid_t filter = read_pid(dir + "/filter.pid");
    if (filter > 0 && runs(filter, "sleep infinity")) ::kill(-filter, SIGTERM);
    pid_t hub = read_pid(dir + "/hub.pid");
    if (hub > 0 && runs(hub, "vde_switch")) ::kill(hub, SIGTERM);
    run("/usr/sbin/ip netns del " + server);
    run("/usr/sbin/ip netns del " + client);
    run("rm -rf " + dir);
  }
};

void enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die("cannot enter " + ns);
  ::close(fd);
}

// ------------------------------------------------------------- rows

// Rows 0-4 and 7 the calls (kOps, in the order printed), 5 and 6 the
// floor's one-statement forms of 3 and 4.
struct Row {
  double us[8] = {}, trips[8] = {};
};
constexpr int kPrinted[6] = {0, 1, 2, 7, 3, 4};
constexpr const char* kOps[8] = {"write",      "read-key", "read-next",
                                 "rewrite-50", "delete",   "",
                                 "",           "read-prev"};

std::string key_of(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "C%013d", n);
  return b;
}

void make_record(int n, char* r) {
  std::memset(r, 'x', kRec);
  std::memcpy(r, key_of(n).data(), 14);
  char alt[16];
  std::snprintf(alt, sizeof alt, "%08d", n / 100);
  std::memcpy(r + claim_keys::kAltAt, alt, 8);
}

// One phase's clock and the library's round trips.
struct Phase {
  double t0 = now_us();
  uint64_t r0 = engine::storage_round_trips();
  void check() const {
    if (now_us() - t0 > kPhaseLimitUs) die("a phase took too long");
  }
  void end(Row* row, int op, int n) const {
    row->us[op] = (now_us() - t0) / n;
    row->trips[op] =
        static_cast<double>(engine::storage_round_trips() - r0) / n;
  }
};

// ------------------------------------------------------------- entry

Row run_entry(const std::string& dir, const std::vector<int>& order) {
  const int n = static_cast<int>(order.size());
  claim_keys::Claimio c(dir);
  Row row;
  auto must = [&](const char* fn, const char* what) {
    if (!c.call(fn))
      die(std::string("CLAIMIO ") + fn + " (" + what +
          "): " + std::string(c.ctl + 46, 3));
  };
  // A server creates files only in the practice's directories.
  std::string why;
  if (!engine::make_directory(dir.c_str(), &why).ok())
    die("the directory " + dir + ": " + why);
  must("15", "create");
  must("11", "open");
  {
    Phase p;
    for (int i : order) {
      make_record(i, c.rec);
      must("40", "write");
      p.check();
    }
    p.end(&row, 0, n);
  }
  {
    Phase p;
    for (size_t j = 0; j < order.size(); ++j) {
      std::memcpy(c.rec, key_of(order[(j * 7) % order.size()]).data(), 14);
      must("30", "read by key");
      p.check();
    }
    p.end(&row, 1, n);
  }
  must("90", "close");
  must("11", "open");
  {
    Phase p;
    for (int j = 0; j < n; ++j) {
      must("31", "read next");
      p.check();
    }
    p.end(&row, 2, n);
  }
  {
    Phase p;
    for (int j = 1; j < n; ++j) {
      must("32", "read previous");
      p.check();
    }
    p.end(&row, 7, n - 1);
  }
  {
    Phase p;
    for (int i : order) {
      make_record(i, c.rec);
      c.rec[100] = 'r';
      must("50", "locked rewrite");
      p.check();
    }
    p.end(&row, 3, n);
  }
  {
    Phase p;
    for (int i : order) {
      std::memcpy(c.rec, key_of(i).data(), 14);
      must("60", "delete");
      p.check();
    }
    p.end(&row, 4, n);
  }
  must("90", "close");
  return row;
}

// ------------------------------------------------------------- floor

// Bare libpq in pipeline mode: each call's statements go out together,
// one sync, one round trip.
class Floor {
 public:
  explicit Floor(const std::string& uri) {
    c_ = PQconnectdb(uri.c_str());
    if (PQstatus(c_) != CONNECTION_OK)
      die(std::string("floor connect: ") + PQerrorMessage(c_));
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
    plain(c_, "SET synchronous_commit = off");
    // The floor's table, on the benchmark's own server: made by the
    // superuser (the application role creates no table) and given to the
    // application role.
    {
      const char* keys[] = {"dbname", "user", nullptr};
      const char* values[] = {uri.c_str(), "postgres", nullptr};
      PGconn* admin = PQconnectdbParams(keys, values, 1);
      if (PQstatus(admin) != CONNECTION_OK)
        die(std::string("floor connect as postgres: ") + PQerrorMessage(admin));
      PQsetNoticeProcessor(
          admin, [](void*, const char*) {}, nullptr);
      plain(admin, "DROP TABLE IF EXISTS kalvoio.latency_bare");
      plain(admin,
            "CREATE TABLE kalvoio.latency_bare (k0 bytea PRIMARY KEY, id "
            "bigint NOT NULL, a1 bytea NOT NULL UNIQUE, rec bytea NOT NULL)");
      plain(admin,
            "GRANT SELECT, INSERT, UPDATE, DELETE ON kalvoio.latency_bare TO "
            "kalvoio_app");
      PQfinish(admin);
    }
    prepare("ins", "INSERT INTO kalvoio.latency_bare VALUES ($1, $2, $3, $4)");
    prepare("get", "SELECT id, rec FROM kalvoio.latency_bare WHERE k0 = $1");
    prepare("next",
            "SELECT k0, id, rec FROM kalvoio.latency_bare WHERE k0 > $1 "
            "ORDER BY k0 LIMIT 1");
    prepare("prev",
            "SELECT k0, id, rec FROM kalvoio.latency_bare WHERE k0 < $1 "
            "ORDER BY k0 DESC LIMIT 1");
    prepare("lock", "SELECT pg_try_advisory_lock($1)");
    prepare("put", "UPDATE kalvoio.latency_bare SET rec = $2 WHERE k0 = $1");
    prepare("del", "DELETE FROM kalvoio.latency_bare WHERE k0 = $1");
    prepare("unlock", "SELECT pg_advisory_unlock($1)");
    prepare("lockput",
            "WITH o AS MATERIALIZED (SELECT id, pg_try_advisory_xact_lock($3) "
            "AS got FROM kalvoio.latency_bare WHERE k0 = $1) UPDATE "
            "kalvoio.latency_bare t SET rec = $2 FROM o WHERE t.k0 = $1 AND "
            "o.got");
    prepare("lockdel",
            "WITH o AS MATERIALIZED (SELECT id, pg_try_advisory_xact_lock($2) "
            "AS got FROM kalvoio.latency_bare WHERE k0 = $1) DELETE FROM "
            "kalvoio.latency_bare t USING o WHERE t.k0 = $1 AND o.got");
    prepare("one", "SELECT 1");
    if (!PQenterPipelineMode(c_)) die("floor pipeline mode");
  }
  ~Floor() { PQfinish(c_); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  uint64_t trips() const { return trips_; }

  void write(int i, const char* rec) {
    char id[8], alt[16];
    bench_be64(id, static_cast<uint64_t>(i) * 2 + 1);
    std::memcpy(alt, rec + claim_keys::kAltAt, 8);
    bench_be64(alt + 8, static_cast<uint64_t>(i) * 2 + 2);
    const char* v[4] = {rec, id, alt, rec};
    const int l[4] = {14, 8, 16, static_cast<int>(kRec)};
    send("ins", 4, v, l);
    finish();
  }
  void get(const std::string& key, char* rec) {
    const char* v[1] = {key.data()};
    const int l[1] = {14};
    send("get", 1, v, l);
    finish(rec, 1);
  }
  void next(std::string* last, char* rec) {
    const char* v[1] = {last->data()};
    const int l[1] = {static_cast<int>(last->size())};
    send("next", 1, v, l);
    finish(rec, 2, last);
  }
  void prev(std::string* last, char* rec) {
    const char* v[1] = {last->data()};
    const int l[1] = {static_cast<int>(last->size())};
    send("prev", 1, v, l);
    finish(rec, 2, last);
  }
  // Try-lock, the record, the rewrite, unlock.
  void rewrite(int i, const char* rec) {
    char lk[8];
    bench_be64(lk, (uint64_t{1} << 40) + i);
    const char* lv[1] = {lk};
    const int ll[1] = {8};
    const char* kv[1] = {rec};
    const int kl[1] = {14};
    const char* pv[2] = {rec, rec};
    const int pl[2] = {14, static_cast<int>(kRec)};
    send("lock", 1, lv, ll);
    send("get", 1, kv, kl);
    send("put", 2, pv, pl);
    send("unlock", 1, lv, ll);
    finish();
  }
  void remove(int i, const std::string& key) {
    char lk[8];
    bench_be64(lk, (uint64_t{1} << 40) + i);
    const char* lv[1] = {lk};
    const int ll[1] = {8};
    const char* kv[1] = {key.data()};
    const int kl[1] = {14};
    send("lock", 1, lv, ll);
    send("del", 1, kv, kl);
    send("unlock", 1, lv, ll);
    finish();
  }
  // The same, each as one statement under a transaction lock.
  void rewrite_at_once(int i, const char* rec) {
    char lk[8];
    bench_be64(lk, (uint64_t{1} << 40) + i);
    const char* v[3] = {rec, rec, lk};
    const int l[3] = {14, static_cast<int>(kRec), 8};
    send("lockput", 3, v, l);
    finish();
  }
  void remove_at_once(int i, const std::string& key) {
    char lk[8];
    bench_be64(lk, (uint64_t{1} << 40) + i);
    const char* v[2] = {key.data(), lk};
    const int l[2] = {14, 8};
    send("lockdel", 2, v, l);
    finish();
  }
  void one() {
    send("one", 0, nullptr, nullptr);
    finish();
  }

 private:
  static void bench_be64(char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
  }
  static void plain(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      die(std::string(sql) + ": " + PQerrorMessage(c));
    PQclear(r);
  }
  void prepare(const char* name, const char* sql) {
    PGresult* r = PQprepare(c_, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      die(std::string(name) + ": " + PQerrorMessage(c_));
    PQclear(r);
  }
  void send(const char* name, int n, const char* const* v, const int* l) {
    static const int fm[4] = {1, 1, 1, 1};
    if (!PQsendQueryPrepared(c_, name, n, v, l, fm, 1))
      die(std::string("floor send: ") + PQerrorMessage(c_));
  }
  // Sync and read the segment; the row's column `col` into rec (and
  // column 0 into *last) from the statement that returned one row.
  void finish(char* rec = nullptr, int col = 0, std::string* last = nullptr) {
    if (!PQpipelineSync(c_)) die("floor sync");
    ++trips_;
    for (int guard = 0; guard < 64; ++guard) {
      PGresult* r = PQgetResult(c_);
      if (!r) {
        if (PQstatus(c_) != CONNECTION_OK) die("floor connection lost");
        continue;
      }
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        return;
      }
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
        die(std::string("floor statement: ") + PQerrorMessage(c_));
      if (rec && st == PGRES_TUPLES_OK && PQnfields(r) > col &&
          PQntuples(r) == 1) {
        std::memcpy(rec, PQgetvalue(r, 0, col), kRec);
        if (last) last->assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
      }
      PQclear(r);
    }
    die("floor: a segment without its end");
  }

  PGconn* c_ = nullptr;
  uint64_t trips_ = 0;
};

struct FloorRow {
  Row row;
  double latency = 0;
};

FloorRow run_floor(const std::string& uri, const std::vector<int>& order) {
  const int n = static_cast<int>(order.size());
  Floor f(uri);
  FloorRow out;
  Row& row = out.row;
  char rec[kRec];
  // The latency: one-row SELECTs before the calls and after them.
  std::vector<double> lat;
  auto sample = [&] {
    for (int j = 0; j < 200; ++j) {
      double t0 = now_us();
      f.one();
      lat.push_back(now_us() - t0);
    }
  };
  sample();
  auto phase = [&](int op, auto&& body) {
    const uint64_t r0 = f.trips();
    const double t0 = now_us();
    body();
    row.us[op] = (now_us() - t0) / n;
    row.trips[op] = static_cast<double>(f.trips() - r0) / n;
    if (now_us() - t0 > kPhaseLimitUs) die("a phase took too long");
  };
  phase(0, [&] {
    for (int i : order) {
      make_record(i, rec);
      f.write(i, rec);
    }
  });
  phase(1, [&] {
    for (size_t j = 0; j < order.size(); ++j)
      f.get(key_of(order[(j * 7) % order.size()]), rec);
  });
  std::string last;
  phase(2, [&] {
    for (int j = 0; j < n; ++j) f.next(&last, rec);
  });
  const uint64_t r0 = f.trips();
  const double t0 = now_us();
  for (int j = 1; j < n; ++j) f.prev(&last, rec);
  row.us[7] = (now_us() - t0) / (n - 1);
  row.trips[7] = static_cast<double>(f.trips() - r0) / (n - 1);
  phase(3, [&] {
    for (int i : order) {
      make_record(i, rec);
      rec[100] = 'r';
      f.rewrite(i, rec);
    }
  });
  phase(4, [&] {
    for (int i : order) f.remove(i, key_of(i));
  });
  // The one-statement forms, on the records written again.
  for (int i : order) {
    make_record(i, rec);
    f.write(i, rec);
  }
  phase(5, [&] {
    for (int i : order) {
      make_record(i, rec);
      rec[100] = 's';
      f.rewrite_at_once(i, rec);
    }
  });
  phase(6, [&] {
    for (int i : order) f.remove_at_once(i, key_of(i));
  });
  sample();
  std::sort(lat.begin(), lat.end());
  out.latency = lat[lat.size() / 2];
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* title, const std::string& uri, int n, int rounds,
             int* serial) {
  setenv("KALVOIO_STORAGE", uri.c_str(), 1);
  setenv("KALVOIO_SYNC", "off", 1);
  engine::reload_settings_for_tests();
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::mt19937 rng(11);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Row> bs, es, fs;
  std::vector<double> lat;
  for (int r = 0; r < rounds; ++r) {
    // Before: every change asks its lock test step by step; after: the
    // storage applies it in the change.
    engine::use_changes_at_once(false);
    bs.push_back(
        run_entry("/lat/r" + std::to_string((*serial)++) + "/", order));
    engine::use_changes_at_once(true);
    es.push_back(
        run_entry("/lat/r" + std::to_string((*serial)++) + "/", order));
    FloorRow fr = run_floor(uri, order);
    fs.push_back(fr.row);
    lat.push_back(fr.latency);
  }
  const double latency = median(lat);
  std::printf(
      "\n%s: round trip of a one-row SELECT %.0f µs (median of %d rounds; "
      "N = %d calls each)\n\n"
      "| call | before µs | before round trips | CLAIMIO µs | its round trips "
      "| floor µs | floor round trips | CLAIMIO / (floor round trips × "
      "latency) | CLAIMIO / floor | floor as one statement µs |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      title, latency, rounds, n);
  auto at = [](const std::vector<Row>& rows, int op, bool trips) {
    std::vector<double> v;
    for (const Row& r : rows) v.push_back(trips ? r.trips[op] : r.us[op]);
    return median(v);
  };
  for (int op : kPrinted) {
    const double e = at(es, op, false), f = at(fs, op, false),
                 ftrips = at(fs, op, true);
    char single[32] = "–";
    if (op == 3 || op == 4)
      std::snprintf(single, sizeof single, "%.0f", at(fs, op + 2, false));
    std::printf(
        "| %s | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f | %.2f× | %.2f× | %s "
        "|\n",
        kOps[op], at(bs, op, false), at(bs, op, true), e, at(es, op, true), f,
        ftrips, e / (ftrips * latency), e / f, single);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* rv = std::getenv("LAT_ROUNDS");
  const int rounds = rv ? std::max(1, std::atoi(rv)) : 5;
  const char* dv = std::getenv("LAT_DELAY_MS");
  const int delay = dv ? std::max(0, std::atoi(dv)) : 1;
  if (n < 2 || n > 100000) die("N must be 2..100000");
  std::string why = testing::PgServer::unavailable();
  if (!why.empty()) die(why);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    std::signal(s, [](int sig) { std::exit(128 + sig); });
  Net& net = Net::the();
  why = net.make(delay);
  if (!why.empty()) {
    std::fprintf(stderr, "pg_latency: %s\n", why.c_str());
    return 2;
  }
  testing::PgServer server;
  server.set_netns(net.server);
  server.add_config(std::string("listen_addresses = '") + kServerAddr +
                    ",127.0.0.1'");
  server.add_hba("host all all 10.214.0.0/24 trust");
  if (!server.start(false, true, &why)) die(why);
  const std::string port = std::to_string(server.port());
  int serial = 0;
  std::printf(
      "CLAIMIO on a server against bare libpq, one pipeline segment a "
      "call (KALVOIO_SYNC=off, synchronous_commit off)\n");
  enter(net.client);
  measure(("across the link, " + std::to_string(delay) +
           " ms of delay a round trip")
              .c_str(),
          std::string("postgresql://kalvoio_app@") + kServerAddr + ":" + port +
              "/kalvoio?connect_timeout=10",
          n, rounds, &serial);
  enter(net.server);
  measure("loopback in the server's namespace",
          "postgresql://kalvoio_app@127.0.0.1:" + port +
              "/kalvoio?connect_timeout=10",
          n, rounds, &serial);
  return 0;
}
