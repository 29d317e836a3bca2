# Tests of the reference, scheduling and message entries: PROCIO, DXIO,
# CODEIO, the four appointment entries, PROVIO, REFDRIO, PLACEIO and ERRIO,
# through the entries libkalvoio.so exports.
add_executable(reference_test ${CMAKE_CURRENT_LIST_DIR}/reference_test.cc)
target_link_libraries(reference_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(reference_test io_lock_holder reference_record_reader)
target_compile_definitions(reference_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>"
  RECORD_READER="$<TARGET_FILE:reference_record_reader>")
# A wait on a record lock that never ends shows as a timeout.
kalvoio_storage_tests(reference_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# Another process that reads a stored record whole.
add_executable(reference_record_reader
  ${CMAKE_CURRENT_LIST_DIR}/reference_record_reader.cc)
target_link_libraries(reference_record_reader PRIVATE kalvoio_engine)
