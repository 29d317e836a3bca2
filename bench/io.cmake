# INSCIO through the entry libkalvoio.so exports, beside the engine's own
# operations on a copy of the same data.
add_executable(io_bench ${CMAKE_CURRENT_LIST_DIR}/io_bench.cc)
target_link_libraries(io_bench PRIVATE kalvoio kalvoio_engine benchmark::benchmark)
