# kalvoio backup of a million claim records, and how long writers wait
# under --consistent. Run: build/bench/backup_bench [DIR] (about 2 GB).
if(NOT WIN32)
  add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cc)
  target_link_libraries(backup_bench PRIVATE kalvoio_engine kalvoio_test_support)
  add_dependencies(backup_bench kalvoio_tool)
  target_compile_definitions(backup_bench PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
endif()
