# The names of paths on a storage that workstations share: both hosts'
# rules, on every host.
add_executable(storage_name_test ${CMAKE_CURRENT_LIST_DIR}/storage_name_test.cc)
target_link_libraries(storage_name_test PRIVATE kalvoio_engine GTest::gtest_main)
gtest_discover_tests(storage_name_test DISCOVERY_TIMEOUT 60)
