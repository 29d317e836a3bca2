# Tests of the engine shared between processes. The test programs start
# engine_peer as their helper processes and never open a data file
# themselves.
add_executable(engine_peer ${CMAKE_CURRENT_LIST_DIR}/engine_peer.cc)
target_link_libraries(engine_peer PRIVATE kalvoio_engine)

set(KALVOIO_MP_TESTS engine_mp_test:engine_mp_test
  engine_mp_crash_test:engine_mp_crash engine_mp_soak_test:engine_mp_soak)
# The bad days (mounts, companions removed in use, links, descriptor
# limits) are POSIX systems' own: Windows refuses to remove a file in use.
if(NOT WIN32)
  list(APPEND KALVOIO_MP_TESTS engine_bad_days_test:engine_bad_days_test)
endif()
foreach(t ${KALVOIO_MP_TESTS})
  string(REPLACE ":" ";" parts ${t})
  list(GET parts 0 exe)
  list(GET parts 1 src)
  add_executable(${exe} ${CMAKE_CURRENT_LIST_DIR}/${src}.cc)
  target_link_libraries(${exe} PRIVATE kalvoio_engine GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
  add_dependencies(${exe} engine_peer)
endforeach()

kalvoio_storage_tests(engine_mp_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
if(NOT WIN32)
  gtest_discover_tests(engine_bad_days_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endif()

# The crash test: a few hundred cycles in the normal run, many thousand in
# the long one (KALVOIO_LONG=1, label long).
add_test(NAME engine_mp_crash COMMAND engine_mp_crash_test)
set_tests_properties(engine_mp_crash PROPERTIES TIMEOUT 600
  ENVIRONMENT "KALVOIO_LONG=0")
add_test(NAME engine_mp_crash_long COMMAND engine_mp_crash_test)
set_tests_properties(engine_mp_crash_long PROPERTIES TIMEOUT 3600 LABELS long
  ENVIRONMENT "KALVOIO_LONG=1")
# The many-process soak (long only).
add_test(NAME engine_mp_soak COMMAND engine_mp_soak_test)
set_tests_properties(engine_mp_soak PROPERTIES TIMEOUT 1200 LABELS long)
