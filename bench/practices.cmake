# Many practices on one server (`make bench-practices`): the driver starts
# a throwaway server and the programs (practices_worker, one program of a
# practice calling the library).
if(NOT WIN32 AND TARGET kalvoio_pg_server)
  add_executable(practices_worker ${CMAKE_CURRENT_LIST_DIR}/practices_worker.cc)
  target_link_libraries(practices_worker PRIVATE kalvoio)

  add_executable(practices ${CMAKE_CURRENT_LIST_DIR}/practices.cc)
  target_link_libraries(practices PRIVATE kalvoio_pg_server kalvoio_engine
    kalvoio_test_support)
  add_dependencies(practices practices_worker kalvoio_tool)
endif()
