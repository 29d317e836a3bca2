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

  add_executable(pg_storage_test ${CMAKE_CURRENT_LIST_DIR}/pg_storage_test.cc)
  target_link_libraries(pg_storage_test PRIVATE kalvoio_engine
    kalvoio_pg_server GTest::gtest_main)
  target_compile_definitions(pg_storage_test PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:pg_peer>"
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  add_dependencies(pg_storage_test pg_peer kalvoio_tool kalvoio)
  gtest_discover_tests(pg_storage_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS pg)
endif()

# Passwords of connection strings are never shown (engine/pg/redact.h):
# through libpq's messages, the library and every subcommand of the tool.
if(NOT WIN32)
  add_executable(pg_setting_caller ${CMAKE_CURRENT_LIST_DIR}/pg_setting_caller.c)
  target_link_libraries(pg_setting_caller PRIVATE ${CMAKE_DL_LIBS})
  add_executable(pg_redact_test ${CMAKE_CURRENT_LIST_DIR}/pg_redact_test.cc)
  target_link_libraries(pg_redact_test PRIVATE kalvoio_engine GTest::gtest_main)
  target_compile_definitions(pg_redact_test PRIVATE
    SETTING_CALLER="$<TARGET_FILE:pg_setting_caller>"
    KALVOIO_LIBRARY="$<TARGET_FILE:kalvoio>"
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  add_dependencies(pg_redact_test pg_setting_caller kalvoio_tool kalvoio)
  gtest_discover_tests(pg_redact_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS pg)
endif()
