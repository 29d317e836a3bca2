# Calls of the claim entry on a server across a link with delay between two
# network namespaces, beside bare libpq (`make bench-latency`, as root).
# The entry is linked in with the engine, so that the program reads the
# storage's own round-trip counter.
if(NOT WIN32 AND TARGET kalvoio_pg_server)
  add_executable(pg_latency ${CMAKE_CURRENT_LIST_DIR}/pg_latency.cc
    ${CMAKE_SOURCE_DIR}/files/claims/claimio.cc)
  target_include_directories(pg_latency PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(pg_latency PRIVATE kalvoio_io kalvoio_pg_server)
endif()
