# Costs of sharing and durability: writes with KALVOIO_SYNC=full and off,
# one fdatasync of this disk, reads by key with and without the record lock
# test.
add_executable(engine_mp_bench ${CMAKE_CURRENT_LIST_DIR}/engine_mp_bench.cc)
target_link_libraries(engine_mp_bench PRIVATE kalvoio_engine benchmark::benchmark)
