# A third storage for the contract tests: wrap_storage.cc decorates the
# local disk's storage, passing every call on. It is registered with the
# engine's registry from its own source, which every program built on the
# engine here compiles in (the library, the tool, the tests), and the
# contract tests run on it as "wrap:Suite.Test".
if(NOT WIN32)
  target_sources(kalvoio_engine INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/wrap_storage.cc)
  list(APPEND KALVOIO_TEST_STORAGES "wrap|wrap:lmdb||local")
endif()

if(NOT WIN32)
  add_executable(wrap_storage_test ${CMAKE_CURRENT_LIST_DIR}/wrap_storage_test.cc)
  target_link_libraries(wrap_storage_test PRIVATE kalvoio_engine GTest::gtest_main)
  gtest_discover_tests(wrap_storage_test DISCOVERY_TIMEOUT 60)
endif()
