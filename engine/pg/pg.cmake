# The PostgreSQL storage (libpq): the system's on POSIX systems, the
# cross-built one (cmake/libpq.cmake) in the Windows build. The set-up of a
# practice (pg_setup.cc, for the kalvoio command) carries
# server_setup.sql, made into a header at configure time. The storage's
# parts: pg_file.h has their map.
set(KALVOIO_PG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pg_storage.cc ${CMAKE_CURRENT_LIST_DIR}/pg_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_window.cc ${CMAKE_CURRENT_LIST_DIR}/pg_locks.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_statements.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_at_once.cc
  ${CMAKE_CURRENT_LIST_DIR}/pg_catalog.cc ${CMAKE_CURRENT_LIST_DIR}/pg_conn.cc)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  target_sources(kalvoio_engine PRIVATE ${KALVOIO_PG_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/redact.cc ${CMAKE_CURRENT_LIST_DIR}/pg_setup.cc
    ${CMAKE_CURRENT_LIST_DIR}/pg_bulk.cc)
  target_link_libraries(kalvoio_engine PUBLIC PkgConfig::LIBPQ)
  target_compile_definitions(kalvoio_engine PUBLIC KALVOIO_WITH_PG)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/server_setup.sql)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/server_setup.sql KALVOIO_SERVER_SETUP_SQL)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/server_setup_sql.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/server_setup_sql.h @ONLY)
  target_include_directories(kalvoio_engine PRIVATE
    ${CMAKE_CURRENT_BINARY_DIR}/generated)
elseif(TARGET PostgreSQL::PostgreSQL)
  target_sources(kalvoio_engine PRIVATE ${KALVOIO_PG_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/redact.cc ${CMAKE_CURRENT_LIST_DIR}/pg_bulk.cc)
  target_link_libraries(kalvoio_engine PUBLIC PostgreSQL::PostgreSQL)
  target_compile_definitions(kalvoio_engine PUBLIC KALVOIO_WITH_PG)
endif()
