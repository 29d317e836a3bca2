# The replacement of a record-sequential file (`build/bench/seq_bench`).
add_executable(seq_bench ${CMAKE_CURRENT_LIST_DIR}/seq_bench.cc)
target_link_libraries(seq_bench PRIVATE kalvoio_engine benchmark::benchmark)
