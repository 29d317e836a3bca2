# The practice on two servers that take over from each other
# (pg_auto_failover: tests/pg_ha.h). Long: a takeover takes its time.
if(NOT WIN32)
  add_library(kalvoio_pg_ha STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_ha.cc)
  target_link_libraries(kalvoio_pg_ha PUBLIC kalvoio_pg_server)

  add_executable(pg_ha_program ${CMAKE_CURRENT_LIST_DIR}/pg_ha_program.cc)
  target_link_libraries(pg_ha_program PRIVATE kalvoio)

  add_executable(pg_test_ha ${CMAKE_CURRENT_LIST_DIR}/pg_test_ha.cc)
  target_link_libraries(pg_test_ha PRIVATE kalvoio_pg_ha)

  add_executable(pg_ha_test ${CMAKE_CURRENT_LIST_DIR}/pg_ha_test.cc)
  target_link_libraries(pg_ha_test PRIVATE kalvoio_pg_ha GTest::gtest_main)
  target_compile_definitions(pg_ha_test PRIVATE
    HA_PROGRAM_PATH="$<TARGET_FILE:pg_ha_program>"
    ENGINE_PEER_PATH="$<TARGET_FILE:pg_ha_program>"
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  add_dependencies(pg_ha_test pg_ha_program kalvoio_tool)
  add_test(NAME pg_ha_takeover COMMAND pg_ha_test)
  set_tests_properties(pg_ha_takeover PROPERTIES TIMEOUT 900
    LABELS "long;pg" RUN_SERIAL TRUE)
endif()
