// The server that the contract tests share on their PostgreSQL runs (a
// ctest fixture):
//   pg_test_server start DIR PORT   a fresh server in DIR, set up as
//                                   docs/deploying.md says; prints its URI
//   pg_test_server stop DIR         stops it and removes DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/pg_server.h"

using kalvoio::testing::PgServer;

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "stop" && argc == 3) return PgServer::stop_at(argv[2]) ? 0 : 1;
  if (cmd != "start" || argc != 4) {
    std::fprintf(stderr, "usage: pg_test_server start DIR PORT | stop DIR\n");
    return 2;
  }
  PgServer s;
  std::string why;
  if (!s.start_at(argv[2], std::atoi(argv[3]), false, true, &why)) {
    std::fprintf(stderr, "pg_test_server: %s\n", why.c_str());
    return 1;
  }
  s.detach();
  std::printf("%s\n", s.uri().c_str());
  return 0;
}
