# Tests of the kalvoio command (tools/) and of the engine's batch write it
# loads with.
if(NOT WIN32)
  # One program of four suites' files (tool_fixture.h is what they share).
  add_executable(tool_test ${CMAKE_CURRENT_LIST_DIR}/tool_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tool_usage_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tool_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tool_lock_test.cc)
  target_link_libraries(tool_test PRIVATE lmdb_ext kalvoio_test_support
    GTest::gtest_main)
  add_dependencies(tool_test kalvoio_tool kalvoio tool_holder tool_rewriter
    tool_open_racer tool_remove_watcher)
  target_compile_definitions(tool_test PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>"
    TOOL_HOLDER="$<TARGET_FILE:tool_holder>"
    TOOL_REWRITER="$<TARGET_FILE:tool_rewriter>"
    TOOL_OPEN_RACER="$<TARGET_FILE:tool_open_racer>"
    TOOL_REMOVE_WATCHER="$<TARGET_FILE:tool_remove_watcher>")
  kalvoio_storage_tests(tool_test DISCOVERY_TIMEOUT 60)

  # A process that has had a file open and keeps running.
  add_executable(tool_holder ${CMAKE_CURRENT_LIST_DIR}/tool_holder.cc)
  target_link_libraries(tool_holder PRIVATE kalvoio_engine)
  # An open of an indexed file stopped just before its sharing lock, while
  # the file is removed (its own fcntl() makes the stop: Linux only, as the
  # tests here are).
  add_executable(tool_open_racer ${CMAKE_CURRENT_LIST_DIR}/tool_open_racer.cc)
  target_link_libraries(tool_open_racer PRIVATE kalvoio_engine lmdb_ext
    ${CMAKE_DL_LIBS})
  # A removal that tells whether the file is held alone while its name goes
  # (its own unlink() looks).
  add_executable(tool_remove_watcher
    ${CMAKE_CURRENT_LIST_DIR}/tool_remove_watcher.cc)
  target_link_libraries(tool_remove_watcher PRIVATE kalvoio_engine lmdb_ext
    ${CMAKE_DL_LIBS})
  # Rewrites records with a part changed (orders among duplicates that no
  # order of writing gives).
  add_executable(tool_rewriter ${CMAKE_CURRENT_LIST_DIR}/tool_rewriter.cc)
  target_link_libraries(tool_rewriter PRIVATE kalvoio_engine)

  add_executable(tool_batch_test ${CMAKE_CURRENT_LIST_DIR}/tool_batch_test.cc)
  target_link_libraries(tool_batch_test PRIVATE kalvoio_engine GTest::gtest_main)
  kalvoio_storage_tests(tool_batch_test DISCOVERY_TIMEOUT 60)
endif()

# Nothing planted under a name that the engine or the tool makes from its
# process number is followed or used (tool_planter plants, then becomes
# the tool).
if(NOT WIN32)
  add_executable(tool_planter ${CMAKE_CURRENT_LIST_DIR}/tool_planter.cc)
  add_executable(tool_names_test ${CMAKE_CURRENT_LIST_DIR}/tool_names_test.cc)
  target_link_libraries(tool_names_test PRIVATE kalvoio_test_support
    GTest::gtest_main)
  add_dependencies(tool_names_test kalvoio_tool kalvoio tool_planter)
  target_compile_definitions(tool_names_test PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>"
    TOOL_PLANTER="$<TARGET_FILE:tool_planter>")
  gtest_discover_tests(tool_names_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
endif()
