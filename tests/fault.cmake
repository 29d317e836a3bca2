# Injected operating-system faults: fault_runner carries definitions of the
# libc calls the engine and its storage make (fault_inject.c), which fail on
# demand; fault_test starts it for every operation and kind of fault, and
# never opens a data file itself. The definitions stand in for glibc's, so
# these run on Linux only; so does the replacement test, which removes a
# companion that another process holds open.
if(NOT WIN32)
add_executable(fault_runner
  ${CMAKE_CURRENT_LIST_DIR}/fault_runner.cc
  ${CMAKE_CURRENT_LIST_DIR}/fault_inject.c)
target_link_libraries(fault_runner PRIVATE kalvoio_engine ${CMAKE_DL_LIBS})
# The definitions stay visible to libraries loaded beside the program too.
set_target_properties(fault_runner PROPERTIES ENABLE_EXPORTS ON)

add_executable(fault_test ${CMAKE_CURRENT_LIST_DIR}/fault_test.cc)
target_link_libraries(fault_test PRIVATE kalvoio_engine GTest::gtest_main)
target_compile_definitions(fault_test PRIVATE
  FAULT_RUNNER_PATH="$<TARGET_FILE:fault_runner>")
add_dependencies(fault_test fault_runner)
gtest_discover_tests(fault_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# Replacements of record-sequential files cut short, in helper processes.
add_executable(fault_replacement_test
  ${CMAKE_CURRENT_LIST_DIR}/fault_replacement_test.cc)
target_link_libraries(fault_replacement_test PRIVATE kalvoio_engine
  GTest::gtest_main)
target_compile_definitions(fault_replacement_test PRIVATE
  ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
add_dependencies(fault_replacement_test engine_peer)
gtest_discover_tests(fault_replacement_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)
endif()
