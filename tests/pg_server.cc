/*
 * Builds and runs a PostgreSQL cluster by putting together shell command lines: initdb, pg_ctl and
 * psql do the work, and an exit status of 0 is what counts as success. start() picks a directory
 * and a port and hands over to start_at(), which makes the cluster, writes its settings, starts it
 * and may set up the practice; stop() and restart() then work on the same data. The running flag
 * steers stop(), restart() and the destructor, so it has to follow what pg_ctl reported. A
 * process-wide set of live objects, guarded by one mutex, lets servers be stopped at exit.
 */
#include "tests/pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace kalvoio::testing {
namespace {

constexpr char kBin[] = "/usr/lib/postgresql/15/bin";

// Servers still running at exit are stopped then (a test that ends by
// exit() or a failed assertion leaves none behind).
std::mutex g_mutex;
std::set<PgServer*>* g_live = nullptr;

void stop_all_at_exit() {
  // The set is copied and the mutex let go first: each destructor takes the same mutex and erases
  // itself from the set, which would deadlock here and upset the loop.
  std::set<PgServer*> live;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_live) return;
    live = *g_live;
  }
  for (PgServer* s : live) s->~PgServer();
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port at bind, and getsockname tells which. If either fails
  // the result stays 0, which start_at() reports as "no free port".
  a.sin_port = 0;
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string PgServer::unavailable() {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    std::string p = std::string(kBin) + "/" + tool;
    if (::access(p.c_str(), X_OK) != 0)
      return "PostgreSQL 15 server binaries not found under " +
             std::string(kBin) + " (make test installs postgresql-15)";
  }
  if (::access("/usr/bin/psql", X_OK) != 0) return "psql not found";
  if (::access("/usr/sbin/runuser", X_OK) != 0) return "runuser not found";
  return "";
}

PgServer::~PgServer() {
  // A detached server keeps its directory too; only the entry in the set goes, so that the exit
  // handler does not touch it.
  if (detached_) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_live) g_live->erase(this);
    return;
  }
  if (running_) {
    // The data is thrown away next, so an immediate stop will do; -w waits for its end, so that rm
    // does not run beside a server still writing.
    run_as_postgres(std::string(kBin) + "/pg_ctl -D " + quoted(dir_ + "/data") +
                    " -m immediate -w stop >/dev/null 2>&1");
    running_ = false;
  }
  if (!dir_.empty()) {
    std::system(("rm -rf " + quoted(dir_)).c_str());
    dir_.clear();
  }
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_live) g_live->erase(this);
}

bool PgServer::run_as_postgres(const std::string& command) const {
  // Two shells read the command: the one of system() and the postgres user's, hence quoted()
  // around text that already holds quoted paths. The namespace is entered before runuser, while
  // the caller's rights still hold, and cd / avoids a working directory that postgres may not
  // enter.
  std::string line =
      "cd / && " +
      (netns_.empty() ? ""
                      : "/usr/sbin/ip netns exec " + quoted(netns_) + " ") +
      "/usr/sbin/runuser -u postgres -- /bin/sh -c " + quoted(command);
  return std::system(line.c_str()) == 0;
}

bool PgServer::stop_at(const std::string& dir) {
  // A pid file may be left from a crash, so the result of pg_ctl is not looked at; the answer
  // tells only whether the directory was removed.
  if (::access((dir + "/data/postmaster.pid").c_str(), F_OK) == 0) {
    std::string line = "cd / && /usr/sbin/runuser -u postgres -- " +
                       std::string(kBin) + "/pg_ctl -D " +
                       quoted(dir + "/data") +
                       " -m immediate -w stop >/dev/null 2>&1";
    std::system(line.c_str());
  }
  return std::system(("rm -rf " + quoted(dir)).c_str()) == 0;
}

bool PgServer::start(bool tcp, bool setup, std::string* why) {
  char tmpl[] = "/tmp/kalvoio-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "cannot make a temporary directory";
    return false;
  }
  return start_at(tmpl, free_port(), tcp, setup, why);
}

// `why` must not be null. A step that fails returns without tidying up: dir_ is set early, so the
// destructor removes the directory, and until then the logs named in *why can be read.
bool PgServer::start_at(const std::string& dir, int port, bool tcp, bool setup,
                        std::string* why) {
  why->clear();
  *why = unavailable();
  if (!why->empty()) return false;
  dir_ = dir;
  // This also holds for the directory start() has just made: it is removed and made again below.
  if (::access(dir.c_str(), F_OK) == 0) {
    stop_at(dir);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot make " + dir;
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_live) {
      // Never deleted, so that the set is still there when the exit handler runs; the handler is
      // registered once, with the first server.
      g_live = new std::set<PgServer*>;
      std::atexit(stop_all_at_exit);
    }
    g_live->insert(this);
  }
  // initdb and the server run as postgres and create the data, the logs and the socket in here.
  if (std::system(("chown postgres:postgres " + quoted(dir_)).c_str()) != 0) {
    *why = "cannot give the temporary directory to postgres";
    return false;
  }
  tcp_ = tcp;
  port_ = port ? port : free_port();
  if (port_ == 0) {
    *why = "no free port";
    return false;
  }
  std::string data = dir_ + "/data";
  if (!run_as_postgres(std::string(kBin) + "/initdb -D " + quoted(data) +
                       " -A trust -U postgres -E UTF8 --locale=C -N >" +
                       quoted(dir_ + "/initdb.log") + " 2>&1")) {
    *why = "initdb failed (see " + dir_ + "/initdb.log)";
    return false;
  }
  // The tests' server: a socket in its own directory, a free port for TCP
  // when asked.
  std::ofstream conf(data + "/postgresql.conf", std::ios::app);
  // Appended after initdb's own lines, with config_ last, so that a test can override these: the
  // network test replaces the empty listen_addresses this way. The port names the socket file too,
  // so it matters without TCP.
  conf << "listen_addresses = '" << (tcp ? "127.0.0.1" : "") << "'\n"
       << "port = " << port_ << "\n"
       << "unix_socket_directories = '" << dir_ << "'\n"
       << "fsync = " << (fsync_ ? "on" : "off") << "\n"
       << "max_connections = 200\n"
       << "tcp_keepalives_idle = 10\n"
       << "tcp_keepalives_interval = 5\n"
       << "tcp_keepalives_count = 3\n"
       << "tcp_user_timeout = 30000\n"
       << "log_min_messages = warning\n"
       << config_;
  // Closed by hand because the stream is still in scope when the server starts and must find the
  // whole text on disk.
  conf.close();
  if (!hba_.empty()) {
    // The old rules are read in full before the file is opened again, since trunc empties it; hba_
    // goes in front of them.
    std::string rest;
    {
      std::ifstream in(data + "/pg_hba.conf");
      std::stringstream all;
      all << in.rdbuf();
      rest = all.str();
    }
    std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
    hba << hba_ << rest;
  }
  if (!start_server()) {
    *why = "the server did not start (see " + dir_ + "/server.log)";
    return false;
  }
  if (setup) {
    std::string out;
    // The name must be the one uri() builds its role and database from.
    if (!set_up_practice("kalvoio", &out)) {
      *why = "the server set-up failed: " + out;
      return false;
    }
  }
  return true;
}

bool PgServer::set_up_practice(const std::string& practice,
                               std::string* out) const {
  return set_up_practice_at(dir_, port_, practice, out);
}

bool PgServer::set_up_practice_at(const std::string& host, int port,
                                  const std::string& practice,
                                  std::string* out) {
  // The host goes in as a parameter because the slashes of a socket directory would end the host
  // part of a URI. Without the quotes the shell would take the & before port as the end of the
  // command.
  const std::string line =
      quoted(KALVOIO_SETUP_TOOL) + " server-setup " +
      quoted("postgresql://postgres@/postgres?host=" + host +
             "&port=" + std::to_string(port)) +
      " --practice " + quoted(practice) + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return rc == 0;
}

bool PgServer::start_server() {
  // pg_ctl waits up to 60 seconds for the server to be ready, so callers may connect as soon as
  // this returns true.
  running_ = run_as_postgres(
      std::string(kBin) + "/pg_ctl -D " + quoted(dir_ + "/data") + " -l " +
      quoted(dir_ + "/server.log") + " -w -t 60 start >/dev/null 2>&1");
  return running_;
}

bool PgServer::stop(bool immediate) {
  if (!running_) return true;
  bool ok = run_as_postgres(
      std::string(kBin) + "/pg_ctl -D " + quoted(dir_ + "/data") + " -m " +
      (immediate ? "immediate" : "fast") + " -w stop >/dev/null 2>&1");
  // After a failed stop the flag stays true, so the destructor tries again.
  if (ok) running_ = false;
  return ok;
}

// Stops nothing itself: while the server counts as running it returns true at once.
bool PgServer::restart() { return running_ || start_server(); }

bool PgServer::psql(const std::string& sql, const std::string& db,
                    const std::string& user, std::string* out) const {
  return psql_at(dir_, port_, sql, db, user, out);
}

bool PgServer::psql_at(const std::string& host, int port,
                       const std::string& sql, const std::string& db,
                       const std::string& user, std::string* out) {
  char file[] = "/tmp/kalvoio-sql-XXXXXX";
  int fd = ::mkstemp(file);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return false;
  bool written =
      ::write(fd, sql.data(), sql.size()) == static_cast<ssize_t>(sql.size());
  ::close(fd);
  std::string text;
  int rc = -1;
  if (written) {
    // Without ON_ERROR_STOP psql would exit with 0 although a statement in the file failed. -X
    // keeps the caller's psqlrc out, and -q -At leave bare values, which terminate_sessions()
    // reads as a number.
    std::string cmd = "/usr/bin/psql -X -q -At -v ON_ERROR_STOP=1 " +
                      quoted("host=" + host + " port=" + std::to_string(port) +
                             " dbname=" + db + " user=" + user) +
                      " -f " + quoted(file) + " 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      rc = ::pclose(p);
    }
  }
  std::remove(file);
  if (out) *out = text;
  return rc == 0;
}

int PgServer::terminate_sessions(const std::string& application_name) const {
  std::string out;
  // The session that asks is spared, or it would end itself before answering. -1 means the query
  // failed, 0 that no session had the name.
  if (!psql("SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM "
            "pg_stat_activity WHERE application_name = '" +
                application_name + "' AND pid <> pg_backend_pid()) t;\n",
            "postgres", "postgres", &out))
    return -1;
  return std::atoi(out.c_str());
}

std::string PgServer::uri(bool tcp) const {
  return practice_uri("kalvoio", tcp);
}

std::string PgServer::practice_uri(const std::string& practice,
                                   bool tcp) const {
  // TCP asked of a server started without it quietly gives the socket form. That form already has
  // a "?", so a caller can append "&application_name=..." to it; the TCP form has none.
  if (tcp && tcp_)
    return "postgresql://" + practice +
           "_app@127.0.0.1:" + std::to_string(port_) + "/" + practice;
  return "postgresql://" + practice + "_app@/" + practice + "?host=" + dir_ +
         "&port=" + std::to_string(port_);
}

std::string deploying_sql() {
  std::ifstream f(KALVOIO_SOURCE_DIR "/docs/deploying.md");
  std::string line, sql;
  bool in = false;
  while (std::getline(f, line)) {
    // Only a fence that begins with ```sql opens a block, so other blocks, their closing fences
    // included, are passed over. A file that cannot be opened gives an empty string.
    if (!in && line.rfind("```sql", 0) == 0) {
      in = true;
    } else if (in && line.rfind("```", 0) == 0) {
      in = false;
    } else if (in) {
      sql += line + "\n";
    }
  }
  return sql;
}

}  // namespace kalvoio::testing
