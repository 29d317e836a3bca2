# Tests of the indexed-file engine, each test in its own process
# (gtest_discover_tests), so that settings changed by a test and the
# process's cached storage environments never reach another test.
#
# engine_test: what every storage must do (run on each storage);
# engine_lmdb_test: the local-disk storage's own matters (damaged pages,
# the rebuild, the map).
add_executable(engine_test
  ${CMAKE_CURRENT_LIST_DIR}/engine_indexed_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_bulk_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_sequential_test.cc)
target_link_libraries(engine_test PRIVATE kalvoio_engine GTest::gtest_main)
kalvoio_storage_tests(engine_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

add_executable(engine_lmdb_test
  ${CMAKE_CURRENT_LIST_DIR}/engine_damage_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_rebuild_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_map_growth_test.cc)
target_link_libraries(engine_lmdb_test PRIVATE kalvoio_engine lmdb_ext
  GTest::gtest_main)
# The damaged-page tests read each damaged copy in a helper process.
add_executable(engine_damage_reader ${CMAKE_CURRENT_LIST_DIR}/engine_damage_reader.cc)
target_link_libraries(engine_damage_reader PRIVATE kalvoio_engine)
target_compile_definitions(engine_lmdb_test PRIVATE
  ENGINE_DAMAGE_READER_PATH="$<TARGET_FILE:engine_damage_reader>")
add_dependencies(engine_lmdb_test engine_damage_reader)
# The damaged-page sweeps take up to a minute each under ASan or wine.
gtest_discover_tests(engine_lmdb_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
