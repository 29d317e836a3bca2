# Tests of the claim and ledger entries through libkalvoio.so.
add_executable(claims_test ${CMAKE_CURRENT_LIST_DIR}/claims_test.cc)
target_link_libraries(claims_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(claims_test io_lock_holder claims_open_holder)
target_compile_definitions(claims_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>"
  CLAIMS_OPEN_HOLDER="$<TARGET_FILE:claims_open_holder>")
kalvoio_storage_tests(claims_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# A second process that keeps a file open through an entry.
add_executable(claims_open_holder ${CMAKE_CURRENT_LIST_DIR}/claims_open_holder.cc)
target_link_libraries(claims_open_holder PRIVATE kalvoio)
