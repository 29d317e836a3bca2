# The contract tests on PostgreSQL: one throwaway server for the whole run
# (the fixture pg_server), on a Unix socket in a directory of this build
# tree's own, so that build trees never share a server. Only where the
# server binaries are there (`make test` installs them first). Tests that
# look at the local disk's files themselves are not run there (their names
# end in OnLocalDisk). -DKALVOIO_PG_CONTRACT=OFF leaves the runs out.
option(KALVOIO_PG_CONTRACT "Run the contract tests on PostgreSQL too" ON)
if(KALVOIO_PG_CONTRACT AND NOT WIN32 AND EXISTS /usr/lib/postgresql/15/bin/initdb)
  string(MD5 KALVOIO_PG_TAG "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${KALVOIO_PG_TAG}" 0 12 KALVOIO_PG_TAG)
  # Under /tmp: a socket's path must stay short.
  set(KALVOIO_PG_TEST_DIR /tmp/kalvoio-pgtest-${KALVOIO_PG_TAG})
  # The port only names the socket in that directory (no TCP).
  set(KALVOIO_PG_TEST_PORT 5432)
  set(KALVOIO_PG_TEST_URI
    "postgresql://kalvoio_app@/kalvoio?host=${KALVOIO_PG_TEST_DIR}&port=${KALVOIO_PG_TEST_PORT}")
  list(APPEND KALVOIO_TEST_STORAGES "pg|${KALVOIO_PG_TEST_URI}|pg_server")
  add_test(NAME pg_server_start
    COMMAND pg_test_server start ${KALVOIO_PG_TEST_DIR} ${KALVOIO_PG_TEST_PORT})
  set_tests_properties(pg_server_start PROPERTIES FIXTURES_SETUP pg_server
    LABELS pg)
  add_test(NAME pg_server_stop COMMAND pg_test_server stop ${KALVOIO_PG_TEST_DIR})
  set_tests_properties(pg_server_stop PROPERTIES FIXTURES_CLEANUP pg_server
    LABELS pg)
endif()

# Under wine: the same runs against a server that the Linux build's
# pg_test_server starts on TCP loopback (a port of this build tree's own),
# which the Windows programs reach as a workstation reaches the practice's
# server.
set(KALVOIO_WIN_PG_TEST_SERVER "" CACHE FILEPATH
  "The Linux build's pg_test_server, for the Windows build's PostgreSQL runs")
if(KALVOIO_PG_CONTRACT AND WIN32 AND TARGET PostgreSQL::PostgreSQL AND
   EXISTS "${KALVOIO_WIN_PG_TEST_SERVER}" AND
   EXISTS /usr/lib/postgresql/15/bin/initdb)
  string(MD5 KALVOIO_PG_TAG "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${KALVOIO_PG_TAG}" 0 12 KALVOIO_PG_TAG)
  set(KALVOIO_PG_TEST_DIR /tmp/kalvoio-pgtest-${KALVOIO_PG_TAG})
  string(SUBSTRING "${KALVOIO_PG_TAG}" 0 4 kalvoio_pg_port_hex)
  math(EXPR KALVOIO_PG_TEST_PORT "20000 + 0x${kalvoio_pg_port_hex} % 20000")
  set(KALVOIO_PG_TEST_URI
    "postgresql://kalvoio_app@127.0.0.1:${KALVOIO_PG_TEST_PORT}/kalvoio")
  list(APPEND KALVOIO_TEST_STORAGES "pg|${KALVOIO_PG_TEST_URI}|pg_server")
  # For the DLL's own tests (tests/windows/tests.cmake, made later and
  # elsewhere).
  set(KALVOIO_WIN_PG_TEST_URI "${KALVOIO_PG_TEST_URI}" CACHE INTERNAL "")
  add_test(NAME pg_server_start
    COMMAND ${KALVOIO_WIN_PG_TEST_SERVER} start ${KALVOIO_PG_TEST_DIR}
      ${KALVOIO_PG_TEST_PORT} tcp)
  set_tests_properties(pg_server_start PROPERTIES FIXTURES_SETUP pg_server
    LABELS pg)
  add_test(NAME pg_server_stop
    COMMAND ${KALVOIO_WIN_PG_TEST_SERVER} stop ${KALVOIO_PG_TEST_DIR})
  set_tests_properties(pg_server_stop PROPERTIES FIXTURES_CLEANUP pg_server
    LABELS pg)
endif()
