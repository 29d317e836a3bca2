# Tests of the account and patient entries.

# The template entries through libkalvoio.so, with io_lock_holder
# (io.cmake) holding record locks in a second process.
add_executable(accounts_entries_test ${CMAKE_CURRENT_LIST_DIR}/accounts_entries_test.cc)
target_link_libraries(accounts_entries_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(accounts_entries_test io_lock_holder)
target_compile_definitions(accounts_entries_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>")
kalvoio_storage_tests(accounts_entries_test DISCOVERY_TIMEOUT 60)

# CUSTIO, with accounts_peer as the other processes: requests of numbers
# at once, a holder of the file, a holder of a record lock.
add_executable(accounts_peer ${CMAKE_CURRENT_LIST_DIR}/accounts_peer.cc)
target_link_libraries(accounts_peer PRIVATE kalvoio kalvoio_engine)
add_executable(accounts_custio_test ${CMAKE_CURRENT_LIST_DIR}/accounts_custio_test.cc)
target_link_libraries(accounts_custio_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(accounts_custio_test accounts_peer)
target_compile_definitions(accounts_custio_test PRIVATE
  ACCOUNTS_PEER="$<TARGET_FILE:accounts_peer>")
kalvoio_storage_tests(accounts_custio_test DISCOVERY_TIMEOUT 60)

# NAMEIO's commit, built with its unit and the framework so that the test
# can hold record locks through the same engine.
add_executable(accounts_commit_test
  ${CMAKE_CURRENT_LIST_DIR}/accounts_commit_test.cc
  ${CMAKE_SOURCE_DIR}/files/accounts/nameio.cc)
target_link_libraries(accounts_commit_test PRIVATE kalvoio_io GTest::gtest_main)
# nameio.cc defines its entry here, not in the library: no dllimport.
target_compile_definitions(accounts_commit_test PRIVATE KALVOIO_BUILDING)
kalvoio_storage_tests(accounts_commit_test DISCOVERY_TIMEOUT 60)
