# The round trips to a server of each call of the claim entry (tests/
# round_trips_test.cc): the entry is linked in with the engine, whose
# counter its calls move. Its tests apply to a server only.
if(NOT WIN32)
  add_executable(round_trips_test ${CMAKE_CURRENT_LIST_DIR}/round_trips_test.cc
    ${PROJECT_SOURCE_DIR}/files/claims/claimio.cc)
  target_link_libraries(round_trips_test PRIVATE kalvoio_io GTest::gtest_main)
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
