// The server that the contract tests share on their PostgreSQL runs (a
// ctest fixture):
//   pg_test_server start DIR PORT [tcp] [fsync]
//                                   a fresh server in DIR (PORT 0: a free
//                                   port, which the URI names), set up as
//                                   docs/deploying.md says (with tcp: on
//                                   127.0.0.1:PORT too; with fsync: fsync
//                                   on, as a benchmark wants); prints its
//                                   URI
//   pg_test_server stop DIR         stops it and removes DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/pg_server.h"

using kalvoio::testing::PgServer;

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "stop" && argc == 3) return PgServer::stop_at(argv[2]) ? 0 : 1;
  bool tcp = false, fsync = false, usage = cmd != "start" || argc < 4;
  for (int i = 4; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "tcp")
      tcp = true;
    else if (opt == "fsync")
      fsync = true;
    else
      usage = true;
  }
  if (usage) {
    std::fprintf(
        stderr,
        "usage: pg_test_server start DIR PORT [tcp] [fsync] | stop DIR\n");
    return 2;
  }
  PgServer s;
  s.set_fsync(fsync);
  std::string why;
  if (!s.start_at(argv[2], std::atoi(argv[3]), tcp, true, &why)) {
    std::fprintf(stderr, "pg_test_server: %s\n", why.c_str());
    return 1;
  }
  s.detach();
  std::printf("%s\n", s.uri(tcp).c_str());
  return 0;
}
