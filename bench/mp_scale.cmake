# The many-process benchmark (bench/mp_scale/run, `make bench-mp`): one
# process of it, calling CLAIMIO.
add_executable(mp_scale ${CMAKE_CURRENT_LIST_DIR}/mp_scale.cc)
target_include_directories(mp_scale PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mp_scale PRIVATE kalvoio)
