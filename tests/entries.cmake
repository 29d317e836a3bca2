# What the module template promises every entry, one parameterised suite
# over the table of entries (entry_table.h), through libkalvoio.so, with
# io_lock_holder (io.cmake) holding record locks in a second process.
add_executable(entry_template_test ${CMAKE_CURRENT_LIST_DIR}/entry_template_test.cc)
target_link_libraries(entry_template_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(entry_template_test io_lock_holder)
target_compile_definitions(entry_template_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>")
# A wait on a record lock that never ends shows as a timeout.
kalvoio_storage_tests(entry_template_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The module table, the public header and the tests' table of the entries
# agree (no storage: the tables only).
add_executable(entry_tables_test ${CMAKE_CURRENT_LIST_DIR}/entry_tables_test.cc)
target_link_libraries(entry_tables_test PRIVATE kalvoio GTest::gtest_main)
target_include_directories(entry_tables_test PRIVATE
  $<TARGET_PROPERTY:kalvoio_io,INCLUDE_DIRECTORIES>)
target_compile_definitions(entry_tables_test PRIVATE
  KALVOIO_PUBLIC_HEADER="${CMAKE_SOURCE_DIR}/include/kalvoio.h")
gtest_discover_tests(entry_tables_test DISCOVERY_TIMEOUT 60)
