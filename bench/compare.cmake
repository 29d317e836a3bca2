# The side-by-side comparison (bench/compare/run, `make bench`): the C++
# program of the comparison, calling CLAIMIO or bare LMDB.
add_executable(compare_direct ${CMAKE_CURRENT_SOURCE_DIR}/compare/direct.cc)
target_link_libraries(compare_direct PRIVATE kalvoio lmdb_ext)
