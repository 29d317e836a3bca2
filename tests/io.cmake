# Tests of the record access framework and INSCIO.

# The framework itself, with test-only module definitions.
add_executable(io_framework_test
  ${CMAKE_CURRENT_LIST_DIR}/io_control_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/io_module_test.cc)
target_link_libraries(io_framework_test PRIVATE kalvoio_io GTest::gtest_main)
add_dependencies(io_framework_test io_lock_holder)
target_compile_definitions(io_framework_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>")
kalvoio_storage_tests(io_framework_test DISCOVERY_TIMEOUT 60)

# A second process that holds a record lock.
add_executable(io_lock_holder ${CMAKE_CURRENT_LIST_DIR}/io_lock_holder.cc)
target_link_libraries(io_lock_holder PRIVATE kalvoio_engine)

# INSCIO through the entry that libkalvoio.so exports.
add_executable(io_inscio_test ${CMAKE_CURRENT_LIST_DIR}/io_inscio_test.cc)
target_link_libraries(io_inscio_test PRIVATE kalvoio GTest::gtest_main)
add_dependencies(io_inscio_test io_lock_holder)
target_compile_definitions(io_inscio_test PRIVATE
  IO_LOCK_HOLDER="$<TARGET_FILE:io_lock_holder>")
kalvoio_storage_tests(io_inscio_test DISCOVERY_TIMEOUT 60)

# A C program that loads libkalvoio.so and calls INSCIO by name (dlopen;
# its Windows counterpart is tests/windows/dll_caller.c).
if(NOT WIN32)
  add_executable(io_c_caller ${CMAKE_CURRENT_LIST_DIR}/io_c_caller.c)
  target_link_libraries(io_c_caller PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(io_c_caller kalvoio)
  add_test(NAME io_c_caller COMMAND io_c_caller $<TARGET_FILE:kalvoio>)
endif()

# Data directories that no path may be made from, through several entries
# of libkalvoio.so.
add_executable(io_path_test ${CMAKE_CURRENT_LIST_DIR}/io_path_test.cc)
target_link_libraries(io_path_test PRIVATE kalvoio GTest::gtest_main)
kalvoio_storage_tests(io_path_test DISCOVERY_TIMEOUT 60)
