/*
 * Brings up a PostgreSQL monitor and two nodes under pg_auto_failover, lets a test kill and
 * restart them, and tears everything down. Commands go through a shell as `postgres`; progress is
 * learned by polling pid files and the monitor's node table, not from the commands alone. Index 0
 * is the monitor and 1 and 2 are the nodes in the names, the ports and the keeper pids alike. The
 * order in start() matters: the monitor must answer before a node registers, and node 1 must hold
 * its data before node 2 copies it. The mutex guards only the set of live pairs, not the fields of
 * a pair.
 */
#include "tests/pg_ha.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/pg_server.h"

namespace kalvoio::testing {
namespace {

constexpr char kBin[] = "/usr/lib/postgresql/15/bin";
constexpr char kAutoctl[] = "/usr/bin/pg_autoctl";

std::mutex g_mutex;
// Pairs to stop at exit. Made by the first start() that gets as far as registering and not freed
// here, so it is still there when the exit handler runs.
std::set<HaPair*>* g_live = nullptr;

// std::exit does not run the destructors of objects on the stack, so a pair held there would leave
// its servers running without this. The set is copied and the lock released before the loop,
// because stop() takes the same mutex and erases from the set.
void stop_all_at_exit() {
  std::set<HaPair*> live;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_live) return;
    live = *g_live;
  }
  for (HaPair* p : live) p->stop();
}

// Signal 0 only tests whether the process exists. Pids of 0 and below are refused because kill()
// would take them as process groups.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Whether process `pid` is alive and runs `program` (a pid file left by a
// killed process may name another process by now).
bool runs(int pid, const std::string& program) {
  if (!alive(pid)) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by NUL, so this reads argv[0] alone. Only its end is
  // compared: "/usr/bin/pg_autoctl" (19 characters) is matched from offset 9 against "pg_autoctl".
  // A process that has exited but is not yet reaped has an empty cmdline and counts as not
  // running.
  std::string first;
  std::getline(f, first, '\0');
  return first.size() >= program.size() &&
         first.compare(first.size() - program.size(), program.size(),
                       program) == 0;
}

// The first line of a pid file as a number (0 when there is none).
int pid_in(const std::string& file) {
  std::ifstream f(file);
  int pid = 0;
  f >> pid;
  return pid;
}

void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char* const kNames[] = {"monitor", "node1", "node2"};

}  // namespace

std::string HaPair::unavailable() {
  std::string why = PgServer::unavailable();
  if (!why.empty()) return why;
  if (::access(kAutoctl, X_OK) != 0)
    return "pg_autoctl not found (make deps installs pg-auto-failover-cli)";
  if (::access("/usr/lib/postgresql/15/lib/pgautofailover.so", F_OK) != 0)
    return "the pgautofailover extension is missing (make deps installs "
           "postgresql-15-auto-failover)";
  if (::geteuid() != 0) return "needs root (to run the servers as postgres)";
  return "";
}

HaPair::~HaPair() { stop(); }

std::string HaPair::data(int node) const { return dir_ + "/" + kNames[node]; }

// Runs `command` with sh as `postgres`, with pg_autoctl's configuration,
// state and pid files kept below the pair's directory; its output.
std::string HaPair::run_as_postgres(const std::string& command, int* rc) const {
  // `command` is quoted once more as the single argument of the inner sh, so callers quote the
  // paths inside it themselves. The cd matters because `postgres` may have no access to the
  // caller's working directory.
  std::string line =
      "cd / && /usr/sbin/runuser -u postgres -- /usr/bin/env"
      " XDG_CONFIG_HOME=" +
      quoted(dir_ + "/xdg/config") +
      " XDG_DATA_HOME=" + quoted(dir_ + "/xdg/share") +
      " XDG_RUNTIME_DIR=" + quoted(dir_ + "/xdg/run") + " PATH=" + kBin +
      ":/usr/bin:/bin /bin/sh -c " + quoted(command) + " 2>&1";
  std::string text;
  // Stays -1 when popen fails. Otherwise it is a wait status and not an exit code (exit 1 arrives
  // as 256), so it should only be compared with 0.
  int status = -1;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    status = ::pclose(p);
  }
  if (rc) *rc = status;
  return text;
}

int HaPair::keeper_pid(int node) const {
  // pg_autoctl repeats the full data path below its runtime directory: for the pair /tmp/x, node 1
  // has /tmp/x/xdg/run/pg_autoctl/tmp/x/node1/pg_autoctl.pid.
  return pid_in(dir_ + "/xdg/run/pg_autoctl" + data(node) + "/pg_autoctl.pid");
}

int HaPair::postmaster_pid(int node) const {
  return pid_in(data(node) + "/postmaster.pid");
}

// Lines after pg_autoctl's own settings (a later line wins): a small
// server (pg_autoctl sizes it for a whole machine), its socket in the
// pair's directory, fsync off as in the other tests' servers (they kill
// processes; they do not cut power). On the monitor, the shortened checks.
void HaPair::add_config(int node) const {
  // Opened for appending, after `create` has written the file and before launch(), since settings
  // such as shared_buffers are read only when the server starts.
  std::ofstream conf(data(node) + "/postgresql.conf", std::ios::app);
  conf << "shared_buffers = '32MB'\n"
       << "work_mem = '4MB'\n"
       << "maintenance_work_mem = '16MB'\n"
       << "effective_cache_size = '128MB'\n"
       << "max_connections = 100\n"
       << "fsync = off\n"
       << "log_min_messages = warning\n"
       << "unix_socket_directories = '" << dir_ << "/sock'\n";
  if (node == 0 && fast_) {
    conf << "pgautofailover.health_check_period = 1000\n"
         << "pgautofailover.health_check_retry_delay = 1000\n"
         << "pgautofailover.health_check_timeout = 2000\n"
         << "pgautofailover.node_considered_unhealthy_timeout = 5000\n"
         << "pgautofailover.primary_demote_timeout = 10000\n";
  }
}

bool HaPair::launch(int node, std::string* why) {
  // A session of its own (setsid in a background job keeps the pid): the
  // pid file names the group to end.
  int rc = 0;
  // The monitor's own pg_autoctl reaches its server through the socket
  // (the nodes' name 127.0.0.1).
  run_as_postgres("PGHOST=" + quoted(dir_ + "/sock") + " setsid " + kAutoctl +
                      " run --pgdata " + quoted(data(node)) + " >>" +
                      quoted(dir_ + "/" + kNames[node] + ".log") +
                      " 2>&1 </dev/null &",
                  &rc);
  int pid = 0;
  // Up to 100 looks, 100 ms apart, so about 10 s. A pid that does not belong to a pg_autoctl is
  // reset to 0, so a stale file cannot pass for a start.
  for (int i = 0; i < 100; ++i) {
    pid = keeper_pid(node);
    if (runs(pid, "pg_autoctl")) break;
    pid = 0;
    pause_ms(100);
  }
  if (rc != 0 || pid == 0) {
    *why = std::string("pg_autoctl run did not start for ") + kNames[node];
    return false;
  }
  // With setsid this pid is also the process group's id, which is why kill_node() and stop() can
  // signal its negative.
  keepers_[node] = pid;
  return true;
}

bool HaPair::create_node(int node, std::string* why) {
  std::string monitor =
      "postgres://autoctl_node@127.0.0.1:" + std::to_string(ports_[0]) +
      "/pg_auto_failover?sslmode=disable";
  int rc = 0;
  // Standard output goes to the log, so `out` holds what the command wrote to standard error.
  // `timeout` turns a create that hangs into a failure after 300 s.
  std::string out = run_as_postgres(
      std::string("timeout 300 ") + kAutoctl + " create postgres --pgdata " +
          quoted(data(node)) + " --pgport " + std::to_string(ports_[node]) +
          " --listen 127.0.0.1 --hostname 127.0.0.1 --pghost 127.0.0.1"
          " --name " +
          kNames[node] + " --auth trust --no-ssl --dbname postgres --pgctl " +
          kBin + "/pg_ctl --monitor " + quoted(monitor) + " >>" +
          quoted(dir_ + "/" + kNames[node] + "-create.log"),
      &rc);
  if (rc != 0) {
    *why = std::string("pg_autoctl create postgres failed for ") +
           kNames[node] + " (see " + dir_ + "/" + kNames[node] +
           "-create.log) " + out;
    return false;
  }
  if (fast_) {
    run_as_postgres(std::string(kAutoctl) + " config set --pgdata " +
                        quoted(data(node)) +
                        " timeout.network_partition_timeout 5 >/dev/null",
                    &rc);
  }
  add_config(node);
  return launch(node, why);
}

bool HaPair::start(std::string* why, const std::string& dir) {
  *why = unavailable();
  if (!why->empty()) return false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kalvoio-ha-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      *why = "cannot make a temporary directory";
      return false;
    }
    dir_ = tmpl;
  } else {
    // A pair left running there (a demo that was killed) is stopped first.
    dir_ = dir;
    // The keepers' pids are read back from the files of the earlier run, since this object did not
    // start them and stop() signals only what keepers_ names.
    for (int n = 0; n < 3; ++n) keepers_[n] = keeper_pid(n);
    stop();
    // stop() has cleared dir_. The mkdir after it fails on a path that still exists, so the pair
    // only goes on in a directory it has just made.
    dir_ = dir;
    if (::mkdir(dir_.c_str(), 0700) != 0) {
      *why = "cannot make " + dir_;
      return false;
    }
  }
  {
    // Registered before any server is started, so a start() that fails halfway is still cleaned up
    // at exit. The handler is installed once, together with the set.
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_live) {
      g_live = new std::set<HaPair*>;
      std::atexit(stop_all_at_exit);
    }
    g_live->insert(this);
  }
  for (const char* sub :
       {"/sock", "/xdg", "/xdg/config", "/xdg/share", "/xdg/run"}) {
    if (::mkdir((dir_ + sub).c_str(), 0700) != 0) {
      *why = "cannot make " + dir_ + sub;
      return false;
    }
  }
  // Root made these directories with mode 0700, so `postgres` could not even enter them before
  // this; it has to come ahead of the first run_as_postgres().
  if (std::system(("chown -R postgres:postgres " + quoted(dir_)).c_str()) !=
      0) {
    *why = "cannot give the temporary directory to postgres";
    return false;
  }
  for (int n = 0; n < 3; ++n) {
    // Draws again until the three ports differ: for n = 2 the candidate is compared with ports 0
    // and 1. A port of 0 ends the loop at once and is reported as a failure.
    do {
      ports_[n] = free_port();
    } while (ports_[n] && n > 0 &&
             (ports_[n] == ports_[0] || ports_[n] == ports_[n - 1]));
    if (ports_[n] == 0) {
      *why = "no free port";
      return false;
    }
  }
  // The monitor.
  int rc = 0;
  // The two commands are joined with &&, so `rc` is 0 only when the monitor was created and its
  // listen address was set.
  std::string out = run_as_postgres(
      std::string("timeout 300 ") + kAutoctl + " create monitor --pgdata " +
          quoted(data(0)) + " --pgport " + std::to_string(ports_[0]) +
          " --hostname 127.0.0.1 --auth trust --no-ssl --pgctl " + kBin +
          "/pg_ctl >>" + quoted(dir_ + "/monitor-create.log") + " && " +
          kAutoctl + " config set --pgdata " + quoted(data(0)) +
          " postgresql.listen_addresses 127.0.0.1 >/dev/null",
      &rc);
  if (rc != 0) {
    *why = "pg_autoctl create monitor failed (see " + dir_ +
           "/monitor-create.log) " + out;
    return false;
  }
  add_config(0);
  if (!launch(0, why)) return false;
  bool up = false;
  // At most 300 tries with 100 ms between them: 30 s of pauses, plus the time the queries take.
  for (int i = 0; i < 300 && !up; ++i) {
    up = monitor_query("SELECT 1") == "1";
    if (!up) pause_ms(100);
  }
  if (!up) {
    *why = "the monitor does not answer (see " + dir_ + "/monitor.log)";
    return false;
  }
  // The primary, then the practice's set-up on it (the secondary copies
  // it), then the secondary.
  if (!create_node(1, why)) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both states must be "single": the assigned one is the monitor's goal, the reported one what
  // the node says it has reached. A failed query gives "" and simply counts as not yet.
  while (reported(1) != "single" || assigned(1) != "single") {
    if (std::chrono::steady_clock::now() > until) {
      *why =
          "node1 did not come up as a single node (see " + dir_ + "/node1.log)";
      return false;
    }
    pause_ms(200);
  }
  std::string out_setup;
  if (!PgServer::set_up_practice_at("127.0.0.1", ports_[1], "kalvoio",
                                    &out_setup)) {
    *why = "the server set-up failed: " + out_setup;
    return false;
  }
  // The set-up's pages written out now: the secondary's base backup waits
  // for a checkpoint spread over minutes where there is much to write.
  if (!psql(1, "CHECKPOINT;", "postgres", why)) return false;
  if (!create_node(2, why)) return false;
  if (!wait_for(1, 120)) {
    *why = "node1 and node2 did not become primary and secondary (see " + dir_ +
           "/node2.log): " + show_state();
    return false;
  }
  return true;
}

std::string HaPair::monitor_query(const std::string& sql) const {
  std::string out;
  if (!PgServer::psql_at(dir_ + "/sock", ports_[0], sql, "pg_auto_failover",
                         "postgres", &out))
    return "";
  // Trailing newlines and blanks are cut so that callers can compare whole strings: "1\n" becomes
  // "1". A failed query and an empty result both come back as "".
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

std::string HaPair::reported(int node) const {
  return monitor_query(
      std::string("SELECT reportedstate FROM pgautofailover.node WHERE "
                  "nodename = '") +
      kNames[node] + "';");
}

std::string HaPair::assigned(int node) const {
  return monitor_query(
      std::string("SELECT goalstate FROM pgautofailover.node WHERE "
                  "nodename = '") +
      kNames[node] + "';");
}

bool HaPair::wait_for(int primary, double seconds, bool alone) const {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  int other = primary == 1 ? 2 : 1;
  // The states are looked at before the clock, so even `seconds` = 0 gets one full check. With
  // `alone` the other node is not asked about, as it may be dead.
  for (;;) {
    std::string p = reported(primary), pa = assigned(primary);
    bool ok;
    if (alone) {
      ok = p == "wait_primary" && pa == "wait_primary";
    } else {
      std::string s = reported(other), sa = assigned(other);
      ok = p == "primary" && pa == "primary" && s == "secondary" &&
           sa == "secondary";
    }
    if (ok) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    pause_ms(200);
  }
}

std::string HaPair::show_state() const {
  int rc = 0;
  return run_as_postgres(
      std::string(kAutoctl) + " show state --pgdata " + quoted(data(0)), &rc);
}

int HaPair::kill_node(int node) {
  // The postmaster's pid is read before anything is killed. The keeper's group goes first, so no
  // keeper is left to start the postmaster again; the postmaster then gets its own signal, as the
  // group signal reaches only processes still in that group. If the keeper is not running, nothing
  // is killed and the result is 0.
  int keeper = keepers_[node], postmaster = postmaster_pid(node);
  if (!runs(keeper, "pg_autoctl")) return 0;
  if (!runs(postmaster, "postgres")) postmaster = 0;
  ::kill(-keeper, SIGKILL);
  if (postmaster) ::kill(postmaster, SIGKILL);
  // Lets run_node() launch the node again and makes stop() pass over it until then.
  keepers_[node] = 0;
  return postmaster;
}

bool HaPair::run_node(int node, std::string* why) {
  if (runs(keepers_[node], "pg_autoctl")) {
    *why = std::string(kNames[node]) + " is running";
    return false;
  }
  return launch(node, why);
}

std::string HaPair::uri(int node) const {
  std::string hosts;
  for (int n = 1; n <= 2; ++n) {
    // Node 0 keeps both hosts: ports 5001 and 5002 give two entries joined by a comma, while node
    // 2 leaves only 5002. With read-write wanted, libpq moves on from a host that accepts only
    // reads, so clients find the new primary by themselves.
    if (node && n != node) continue;
    if (!hosts.empty()) hosts += ",";
    hosts += "127.0.0.1:" + std::to_string(ports_[n]);
  }
  return "postgresql://kalvoio_app@" + hosts +
         "/kalvoio?target_session_attrs=read-write";
}

bool HaPair::psql(int node, const std::string& sql, const std::string& db,
                  std::string* out) const {
  return PgServer::psql_at(dir_ + "/sock", ports_[node], sql, db, "postgres",
                           out);
}

void HaPair::stop() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_live) g_live->erase(this);
  }
  // An empty dir_ means not started or already stopped, so calling stop() again, as the destructor
  // does, has no effect.
  if (dir_.empty()) return;
  // Each pg_autoctl is asked to stop at once (SIGQUIT: its Postgres with
  // it, immediate); what is left after 30 s is killed.
  int postmasters[3] = {0, 0, 0};
  for (int n = 0; n < 3; ++n) {
    if (!runs(keepers_[n], "pg_autoctl")) continue;
    // Noted before the signal, because a server that shuts down removes its postmaster.pid and
    // could not be found afterwards.
    int pm = postmaster_pid(n);
    if (runs(pm, "postgres")) postmasters[n] = pm;
    ::kill(keepers_[n], SIGQUIT);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Checks the program's name as well as the pid on each pass, so a pid reused by another program
  // does not prolong the wait.
  auto any_alive = [&] {
    for (int n = 0; n < 3; ++n)
      if (runs(keepers_[n], "pg_autoctl") || runs(postmasters[n], "postgres"))
        return true;
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < until) pause_ms(100);
  for (int n = 0; n < 3; ++n) {
    if (runs(keepers_[n], "pg_autoctl")) ::kill(-keepers_[n], SIGKILL);
    if (runs(postmasters[n], "postgres")) ::kill(postmasters[n], SIGKILL);
    keepers_[n] = 0;
  }
  // Comes after the processes have been ended, since servers still running would go on writing
  // below the directory.
  if (!std::getenv("KALVOIO_HA_KEEP"))
    std::system(("rm -rf " + quoted(dir_)).c_str());
  // Marks the pair as stopped, which also leaves the object ready for another start().
  dir_.clear();
}

}  // namespace kalvoio::testing
