# The PostgreSQL storage (libpq): the system's on POSIX systems, the
# cross-built one (cmake/libpq.cmake) in the Windows build.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  target_sources(kalvoio_engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pg_storage.cc
    ${CMAKE_CURRENT_LIST_DIR}/redact.cc ${CMAKE_CURRENT_LIST_DIR}/pg_bulk.cc)
  target_link_libraries(kalvoio_engine PUBLIC PkgConfig::LIBPQ)
  target_compile_definitions(kalvoio_engine PUBLIC KALVOIO_WITH_PG)
elseif(TARGET PostgreSQL::PostgreSQL)
  target_sources(kalvoio_engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pg_storage.cc
    ${CMAKE_CURRENT_LIST_DIR}/redact.cc ${CMAKE_CURRENT_LIST_DIR}/pg_bulk.cc)
  target_link_libraries(kalvoio_engine PUBLIC PostgreSQL::PostgreSQL)
  target_compile_definitions(kalvoio_engine PUBLIC KALVOIO_WITH_PG)
endif()
