# The engine's record operations against the bare storage calls on the
# same data (`make bench` runs it).
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc)
target_link_libraries(engine_bench PRIVATE kalvoio_engine lmdb_ext
  benchmark::benchmark)
