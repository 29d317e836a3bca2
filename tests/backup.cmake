# Tests of kalvoio backup, restore and verify, with programs working on the
# files meanwhile.
if(NOT WIN32)
  add_executable(backup_peer ${CMAKE_CURRENT_LIST_DIR}/backup_peer.cc)
  target_link_libraries(backup_peer PRIVATE kalvoio_engine)

  add_executable(backup_test ${CMAKE_CURRENT_LIST_DIR}/backup_test.cc)
  target_link_libraries(backup_test PRIVATE lmdb_ext kalvoio_test_support
    GTest::gtest_main)
  add_dependencies(backup_test kalvoio_tool backup_peer tool_holder)
  target_compile_definitions(backup_test PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>"
    BACKUP_PEER="$<TARGET_FILE:backup_peer>"
    TOOL_HOLDER="$<TARGET_FILE:tool_holder>")
  gtest_discover_tests(backup_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)

  # Copies, backups and restores killed at each of their instants, on
  # every storage.
  add_executable(backup_kill_test ${CMAKE_CURRENT_LIST_DIR}/backup_kill_test.cc)
  target_link_libraries(backup_kill_test PRIVATE kalvoio_test_support
    GTest::gtest_main)
  target_include_directories(backup_kill_test PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(backup_kill_test kalvoio_tool)
  target_compile_definitions(backup_kill_test PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
  kalvoio_storage_tests(backup_kill_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)

  # The engine's holds seen from inside one process.
  add_executable(backup_engine_test ${CMAKE_CURRENT_LIST_DIR}/backup_engine_test.cc)
  target_link_libraries(backup_engine_test PRIVATE kalvoio_engine
    kalvoio_test_support GTest::gtest_main)
  gtest_discover_tests(backup_engine_test DISCOVERY_TIMEOUT 60)
endif()
