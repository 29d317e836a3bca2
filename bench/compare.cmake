# The side-by-side comparison (bench/compare/run, `make bench`): the C++
# program of the comparison, calling CLAIMIO or bare LMDB.
add_executable(compare_direct ${CMAKE_CURRENT_SOURCE_DIR}/compare/direct.cc)
target_link_libraries(compare_direct PRIVATE kalvoio lmdb_ext)
# The locked-rewrite phase alone on a file built once (rewrite_pace.cc,
# driven by bench/compare/rewrite_pace).
add_executable(compare_rewrite_pace ${CMAKE_CURRENT_SOURCE_DIR}/compare/rewrite_pace.cc)
target_link_libraries(compare_rewrite_pace PRIVATE kalvoio lmdb_ext)
