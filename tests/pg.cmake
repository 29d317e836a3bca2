# Tests of the PostgreSQL storage, each test in its own process with a
# throwaway server of its own (tests/pg_server.h). They skip when the
# server binaries are missing; `make test` installs them.
if(NOT WIN32)
  add_library(kalvoio_pg_server STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_server.cc)
  target_compile_definitions(kalvoio_pg_server PUBLIC
    KALVOIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KALVOIO_SETUP_TOOL="$<TARGET_FILE:kalvoio_tool>")
  # The set-up is the kalvoio command's.
  add_dependencies(kalvoio_pg_server kalvoio_tool)

  add_executable(pg_test_server ${CMAKE_CURRENT_LIST_DIR}/pg_test_server.cc)
  target_link_libraries(pg_test_server PRIVATE kalvoio_pg_server)

  add_executable(pg_peer ${CMAKE_CURRENT_LIST_DIR}/pg_peer.cc)
  target_link_libraries(pg_peer PRIVATE kalvoio_engine)

  # What the storage promises (pg_storage_test.cc), and what it keeps when
  # sessions and the network fail (pg_session_test.cc): one fixture
  # (pg_storage_fixture.h).
  foreach(t pg_storage_test pg_session_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cc)
    target_link_libraries(${t} PRIVATE kalvoio_engine
      kalvoio_pg_server GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE
      ENGINE_PEER_PATH="$<TARGET_FILE:pg_peer>"
      KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
    add_dependencies(${t} pg_peer kalvoio_tool kalvoio)
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS pg)
  endforeach()
endif()

# Passwords of connection strings are never shown (engine/pg/redact.h):
# through libpq's messages, the library and every subcommand of the tool.
if(NOT WIN32)
  add_executable(pg_setting_caller ${CMAKE_CURRENT_LIST_DIR}/pg_setting_caller.c)
  target_link_libraries(pg_setting_caller PRIVATE ${CMAKE_DL_LIBS})
  add_executable(pg_redact_test ${CMAKE_CURRENT_LIST_DIR}/pg_redact_test.cc)
  target_link_libraries(pg_redact_test PRIVATE kalvoio_engine kalvoio_test_support
    GTest::gtest_main)
  target_compile_definitions(pg_redact_test PRIVATE
    SETTING_CALLER="$<TARGET_FILE:pg_setting_caller>"
    KALVOIO_LIBRARY="$<TARGET_FILE:kalvoio>"
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  add_dependencies(pg_redact_test pg_setting_caller kalvoio_tool kalvoio)
  gtest_discover_tests(pg_redact_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS pg)
endif()

# What guards a change when the session of its guard ends mid-call, and
# the server's other surprises (tests/pg_guard_test.cc): the helpers are
# stopped at the storage's pause points. The run that ends request-lock
# sessions hundreds of times beside counter requests is long only.
if(NOT WIN32)
  add_executable(pg_guard_test ${CMAKE_CURRENT_LIST_DIR}/pg_guard_test.cc)
  target_link_libraries(pg_guard_test PRIVATE kalvoio_engine
    kalvoio_pg_server GTest::gtest_main)
  target_compile_definitions(pg_guard_test PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:pg_peer>"
    ACCOUNTS_PEER="$<TARGET_FILE:accounts_peer>"
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  add_dependencies(pg_guard_test pg_peer accounts_peer kalvoio_tool kalvoio)
  gtest_discover_tests(pg_guard_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS pg ENVIRONMENT "KALVOIO_LONG=0")
  add_test(NAME pg_guard_long COMMAND pg_guard_test
    --gtest_filter=PgGuardTest.ManyEndedRequestLockSessionsHandOutNoNumberTwice)
  set_tests_properties(pg_guard_long PROPERTIES TIMEOUT 1200
    LABELS "pg;long" ENVIRONMENT "KALVOIO_LONG=1")
endif()

# Programs at work while the server restarts (tests/pg_restart_test.cc):
# each restart costs a program at most the call it had in flight. The long
# run restarts it more often.
if(NOT WIN32)
  add_executable(pg_restart_peer ${CMAKE_CURRENT_LIST_DIR}/pg_restart_peer.cc)
  target_link_libraries(pg_restart_peer PRIVATE kalvoio kalvoio_engine)
  add_executable(pg_restart_test ${CMAKE_CURRENT_LIST_DIR}/pg_restart_test.cc)
  target_link_libraries(pg_restart_test PRIVATE kalvoio_engine
    kalvoio_pg_server GTest::gtest_main)
  target_compile_definitions(pg_restart_test PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:pg_peer>"
    PG_RESTART_PEER="$<TARGET_FILE:pg_restart_peer>"
    ACCOUNTS_PEER="$<TARGET_FILE:accounts_peer>")
  add_dependencies(pg_restart_test pg_restart_peer accounts_peer kalvoio_tool
    kalvoio)
  add_test(NAME pg_restart COMMAND pg_restart_test)
  set_tests_properties(pg_restart PROPERTIES TIMEOUT 600 LABELS pg
    ENVIRONMENT "KALVOIO_LONG=0")
  add_test(NAME pg_restart_long COMMAND pg_restart_test)
  set_tests_properties(pg_restart_long PROPERTIES TIMEOUT 1800
    LABELS "pg;long" ENVIRONMENT "KALVOIO_LONG=1")
endif()

# Many programs, each with many files open, on one server
# (tests/pg_many_test.cc): 200 programs on a server of max_connections =
# 250, at most two sessions a program.
if(NOT WIN32)
  add_executable(pg_program ${CMAKE_CURRENT_LIST_DIR}/pg_program.cc)
  target_link_libraries(pg_program PRIVATE kalvoio_engine)
  add_executable(pg_many_test ${CMAKE_CURRENT_LIST_DIR}/pg_many_test.cc)
  target_link_libraries(pg_many_test PRIVATE kalvoio_engine
    kalvoio_pg_server GTest::gtest_main)
  target_compile_definitions(pg_many_test PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:pg_peer>"
    PG_PROGRAM="$<TARGET_FILE:pg_program>")
  add_dependencies(pg_many_test pg_program kalvoio_tool)
  add_test(NAME pg_many COMMAND pg_many_test)
  set_tests_properties(pg_many PROPERTIES TIMEOUT 900 LABELS pg)
endif()
