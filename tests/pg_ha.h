// A throwaway pair of PostgreSQL servers that take over from each other,
// run by pg_auto_failover on this machine: a monitor and two nodes (a
// primary and its synchronous secondary), each in its own directory under
// one temporary directory, every one listening on 127.0.0.1 only (and on a
// socket in that directory), every pg_autoctl run as the `postgres` user in
// a session of its own. Everything they started ends, and the directory
// goes, when the object goes (and at exit); with KALVOIO_HA_KEEP set the
// directory, with every log, stays.
#pragma once

#include <string>

namespace kalvoio::testing {

class HaPair {
 public:
  // Why no pair can be started here ("" when one can).
  static std::string unavailable();

  HaPair() = default;
  ~HaPair();
  HaPair(const HaPair&) = delete;
  HaPair& operator=(const HaPair&) = delete;

  // The monitor's health checks and the time it lets a lost primary demote
  // itself, shortened for a machine where every node is local: a node is
  // unhealthy after 5 s without an answer (pg_auto_failover's default:
  // 20 s), the lost primary has 10 s (30 s) and its keeper demotes itself
  // after 5 s without the monitor (20 s). false keeps the defaults.
  // Before start().
  void set_fast_failover(bool on) { fast_ = on; }

  // Makes the monitor, node 1 (the primary, with the database set-up of
  // docs/deploying.md) and node 2 (its secondary), runs all three and
  // waits until the monitor reports them primary and secondary. In `dir`
  // (made afresh) when given, else in a new temporary directory. false
  // with *why on failure.
  bool start(std::string* why, const std::string& dir = "");

  // The state the monitor reports and assigns for node 1 and 2
  // ("primary", "secondary", "wait_primary", ...), "" when it cannot be
  // read.
  std::string reported(int node) const;
  std::string assigned(int node) const;
  // Waits (at most `seconds`) until node `primary` is reported primary
  // and the other secondary, both as assigned. With `alone`, until node
  // `primary` is the primary without its secondary ("wait_primary").
  bool wait_for(int primary, double seconds, bool alone = false) const;
  // The monitor's table of the nodes, for people (pg_autoctl show state).
  std::string show_state() const;

  // Kills node `node` as a machine dies: its pg_autoctl (and what that
  // started) and the postmaster, with SIGKILL. Returns the pid of the
  // postmaster killed (0 if there was none).
  int kill_node(int node);
  // Runs node `node`'s pg_autoctl again (it rejoins the monitor's group
  // as whatever the monitor assigns it).
  bool run_node(int node, std::string* why);

  // The URI the workstations use: both nodes, read-write wanted. With
  // `node`, that node alone.
  std::string uri(int node = 0) const;
  int port(int node) const { return ports_[node]; }
  const std::string& directory() const { return dir_; }
  // SQL through psql as `postgres` on node `node` (0: the monitor).
  bool psql(int node, const std::string& sql, const std::string& db,
            std::string* out) const;

  // Stops every node and the monitor and removes the directory.
  void stop();

 private:
  std::string run_as_postgres(const std::string& command, int* rc) const;
  std::string data(int node) const;
  int keeper_pid(int node) const;
  int postmaster_pid(int node) const;
  bool create_node(int node, std::string* why);
  bool launch(int node, std::string* why);
  std::string monitor_query(const std::string& sql) const;
  void add_config(int node) const;

  std::string dir_;
  int ports_[3] = {0, 0, 0};
  bool fast_ = true;
  int keepers_[3] = {0, 0, 0};  // the pg_autoctl run of each, while it runs
};

}  // namespace kalvoio::testing
