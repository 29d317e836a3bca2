# The engine on a PostgreSQL server against bare libpq statements on the
# same table layout (docs/performance.md has its table). It starts its
# own throwaway server (tests/pg_server.h). The bare statements
# (bench/pg_floor.h) are the floor of bench/compare's server rows too
# (compare_pg).
if(NOT WIN32 AND TARGET kalvoio_pg_server)
  add_library(kalvoio_pg_floor STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_floor.cc)
  # libpq and the source tree's include path come with the engine.
  target_link_libraries(kalvoio_pg_floor PUBLIC kalvoio_engine)

  add_executable(pg_bench ${CMAKE_CURRENT_LIST_DIR}/pg_bench.cc)
  target_link_libraries(pg_bench PRIVATE kalvoio_engine kalvoio_pg_floor
    kalvoio_pg_server kalvoio_test_support)

  add_executable(compare_pg ${CMAKE_CURRENT_LIST_DIR}/compare/pg.cc)
  target_link_libraries(compare_pg PRIVATE kalvoio_pg_floor)
endif()
