# The engine's settings: the environment and the workstation's settings
# file, as parsed on every platform.
add_executable(engine_settings_test ${CMAKE_CURRENT_LIST_DIR}/engine_settings_test.cc)
target_link_libraries(engine_settings_test PRIVATE kalvoio_engine GTest::gtest_main)
gtest_discover_tests(engine_settings_test DISCOVERY_TIMEOUT 60)
