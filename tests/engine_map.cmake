# The map of a file shared between processes (helper processes: engine_peer).
add_executable(engine_map_test ${CMAKE_CURRENT_LIST_DIR}/engine_map_test.cc)
target_link_libraries(engine_map_test PRIVATE kalvoio_engine GTest::gtest_main)
target_compile_definitions(engine_map_test PRIVATE
  ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
add_dependencies(engine_map_test engine_peer)
gtest_discover_tests(engine_map_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
