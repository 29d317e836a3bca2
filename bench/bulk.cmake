# kalvoio copy, backup and restore of claim records on a server, beside
# pg_dump and pg_restore of the same table. It starts its own throwaway
# server (tests/pg_server.h). Run: build/bench/bulk_bench [N] [ROUNDS].
if(NOT WIN32 AND TARGET kalvoio_pg_server)
  add_executable(bulk_bench ${CMAKE_CURRENT_LIST_DIR}/bulk_bench.cc)
  target_link_libraries(bulk_bench PRIVATE kalvoio_pg_server)
  add_dependencies(bulk_bench kalvoio_tool)
  target_compile_definitions(bulk_bench PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
endif()
