// A throwaway PostgreSQL server for tests: a fresh cluster in a temporary
// directory, run as the `postgres` user, listening on a Unix socket in that
// directory only (TCP on a free loopback port when asked). The server and
// its directory are removed when the object goes (and at exit).
#pragma once

#include <string>

namespace kalvoio::testing {

class PgServer {
 public:
  // Why no server can be started here ("" when one can): the binaries
  // are missing. Tests skip with this text.
  static std::string unavailable();

  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // initdb and start; `tcp` also listens on 127.0.0.1:port(). The
  // practice "kalvoio" is set up as docs/deploying.md says (`kalvoio
  // server-setup`) when `setup` is true: database "kalvoio", roles
  // "kalvoio_owner" and "kalvoio_app", the catalog and the owner's
  // functions. false with *why on failure.
  bool start(bool tcp, bool setup, std::string* why);
  // The same in the directory `dir` (made afresh; a server left running
  // there is stopped first), on `port` (0: a free one).
  bool start_at(const std::string& dir, int port, bool tcp, bool setup,
                std::string* why);
  // fsync on the server (off unless asked: the tests stop servers, they
  // do not cut power; a benchmark asks for it). Before start().
  void set_fsync(bool on) { fsync_ = on; }
  // A line for postgresql.conf after the tests' own (a later line wins),
  // and one for the top of pg_hba.conf (the first line that matches
  // wins). Before start().
  void add_config(const std::string& line) { config_ += line + "\n"; }
  void add_hba(const std::string& line) { hba_ += line + "\n"; }
  // Runs the server in the network namespace `name` (made by the caller;
  // the Unix socket reaches it from anywhere). Before start().
  void set_netns(const std::string& name) { netns_ = name; }
  // Leaves the server running when the object goes (stop_at() ends it).
  void detach() { detached_ = true; }
  static bool stop_at(const std::string& dir);
  // Fast shutdown (immediate: the server's sessions are told and ended at
  // once, as in a crash); the data stays.
  bool stop(bool immediate = false);
  bool restart();  // start again after stop()
  // Runs SQL through psql as `user` on `db`; its output in *out.
  bool psql(const std::string& sql, const std::string& db,
            const std::string& user, std::string* out = nullptr) const;
  // The same on the server at `host` (a socket directory or an address)
  // and `port`.
  static bool psql_at(const std::string& host, int port, const std::string& sql,
                      const std::string& db, const std::string& user,
                      std::string* out = nullptr);
  // Ends every session of application `application_name` (the server
  // releases their locks); the number ended, or -1.
  int terminate_sessions(const std::string& application_name) const;

  // Sets up (again) the practice `practice` with `kalvoio server-setup`
  // as the superuser; its output in *out.
  bool set_up_practice(const std::string& practice, std::string* out) const;
  // The same on the running server at `host` (a socket directory or an
  // address) and `port`.
  static bool set_up_practice_at(const std::string& host, int port,
                                 const std::string& practice, std::string* out);

  // The connection URI of the application role on the practice database
  // (through the socket, or TCP when asked for and started with it).
  std::string uri(bool tcp = false) const;
  // The same for the practice `practice` (roles <practice>_app, database
  // <practice>).
  std::string practice_uri(const std::string& practice, bool tcp = false) const;
  const std::string& directory() const { return dir_; }
  int port() const { return port_; }

 private:
  bool run_as_postgres(const std::string& command) const;
  bool start_server();
  std::string dir_;
  int port_ = 0;
  bool tcp_ = false;
  bool running_ = false;
  bool detached_ = false;
  bool fsync_ = false;
  std::string config_, hba_, netns_;
};

// The SQL of the server set-up in docs/deploying.md (its ```sql blocks in
// order), as the tests run it.
std::string deploying_sql();

// A port of the loopback address that nobody listens on now (0 if none).
int free_port();
// `s` in single quotes for the shell.
std::string quoted(const std::string& s);

}  // namespace kalvoio::testing
