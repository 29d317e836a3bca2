# The engine on a PostgreSQL server against bare libpq statements on the
# same table layout (docs/performance.md has its table). It starts its
# own throwaway server (tests/pg_server.h).
if(NOT WIN32 AND TARGET kalvoio_pg_server)
  add_executable(pg_bench ${CMAKE_CURRENT_LIST_DIR}/pg_bench.cc)
  target_link_libraries(pg_bench PRIVATE kalvoio_engine kalvoio_pg_server)
endif()
