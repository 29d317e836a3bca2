# The round trips to a server of each call of every entry (tests/
# round_trips_test.cc): the entries are linked in with the engine, whose
# counter their calls move. Its tests apply to a server only.
if(NOT WIN32)
  file(GLOB round_trips_entries CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/files/*/*.cc)
  add_executable(round_trips_test ${CMAKE_CURRENT_LIST_DIR}/round_trips_test.cc
    ${round_trips_entries} ${PROJECT_SOURCE_DIR}/io/library.cc)
  target_link_libraries(round_trips_test PRIVATE kalvoio_io GTest::gtest_main)
  add_dependencies(round_trips_test io_lock_holder)
  target_compile_definitions(round_trips_test PRIVATE
    IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>")
  kalvoio_storage_tests(round_trips_test PROPERTIES TIMEOUT 120)
endif()

# A locked rewrite made at once keeps the order of duplicates (tests/
# at_once_test.cc): another session holds a key's value locks, on the
# contract tests' server, while the rewrite waits.
if(NOT WIN32)
  add_executable(at_once_test ${CMAKE_CURRENT_LIST_DIR}/at_once_test.cc)
  target_link_libraries(at_once_test PRIVATE kalvoio_engine GTest::gtest_main)
  kalvoio_storage_tests(at_once_test PROPERTIES TIMEOUT 120)
endif()
