# Tests of the Windows target, included by cmake/windows.cmake (at the end
# of the top directory, so paths here are spelled out in full).
#
# On every platform: the contract of the platform layer (the same test
# against platform_posix.cc and platform_win.cc), with a helper process,
# and the engine's files as a 32-bit Windows process makes them hard.
# On Windows (the cross build, run under wine) also: a C program that loads
# kalvoio.dll and calls its entries through stdcall pointers, a two-process
# lock test through the DLL, and the check of the DLL's export table.

find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(platform_helper ${CMAKE_CURRENT_LIST_DIR}/platform_helper.cc)
target_link_libraries(platform_helper PRIVATE kalvoio_engine)

add_executable(platform_contract_test ${CMAKE_CURRENT_LIST_DIR}/platform_contract_test.cc)
target_link_libraries(platform_contract_test PRIVATE kalvoio_engine GTest::gtest_main)
add_dependencies(platform_contract_test platform_helper)
target_compile_definitions(platform_contract_test PRIVATE
  PLATFORM_HELPER="$<TARGET_FILE:platform_helper>")
gtest_discover_tests(platform_contract_test DISCOVERY_TIMEOUT 120)

# The engine as an application that keeps its files open needs it: every
# file open at once and growing, a closed file free to be renamed and
# removed.
add_executable(engine_files_test ${CMAKE_CURRENT_LIST_DIR}/engine_files_test.cc)
target_link_libraries(engine_files_test PRIVATE kalvoio_engine GTest::gtest_main)
gtest_discover_tests(engine_files_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

# A Windows process and a Linux one sharing the files on the server through
# their name roots: a Linux program (built here in the Linux build) that
# drives this build's engine_peer under wine and its own beside it, run by
# the Windows build against the server on TCP loopback.
if(NOT WIN32)
  add_executable(cross_os_lock_test ${CMAKE_CURRENT_LIST_DIR}/cross_os_lock_test.cc)
  target_link_libraries(cross_os_lock_test PRIVATE kalvoio_engine GTest::gtest_main)
  target_compile_definitions(cross_os_lock_test PRIVATE
    ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
  add_dependencies(cross_os_lock_test engine_peer)
endif()
set(KALVOIO_WIN_CROSS_OS_TEST "" CACHE FILEPATH
  "The Linux build's cross_os_lock_test, for the Windows build's run")
if(WIN32 AND KALVOIO_WINE AND KALVOIO_WIN_PG_TEST_URI AND
   EXISTS "${KALVOIO_WIN_CROSS_OS_TEST}")
  add_test(NAME windows_cross_os_locks COMMAND ${KALVOIO_WIN_CROSS_OS_TEST})
  set_tests_properties(windows_cross_os_locks PROPERTIES
    ENVIRONMENT "KALVOIO_STORAGE=${KALVOIO_WIN_PG_TEST_URI};KALVOIO_CROSS_WINE=${KALVOIO_WINE};KALVOIO_CROSS_WIN_PEER=$<TARGET_FILE:engine_peer>;WINEPREFIX=${KALVOIO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
    FIXTURES_REQUIRED pg_server LABELS pg TIMEOUT 300)
endif()

# kalvoio.exe as an operator runs it, through a table of cases
# (tool_cases.sh): on the local disk, and on the server on TCP loopback.
if(WIN32 AND TARGET kalvoio_tool AND KALVOIO_WINE)
  set(kalvoio_tool_cases sh ${CMAKE_CURRENT_LIST_DIR}/tool_cases.sh
    ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh ${KALVOIO_WINE}
    $<TARGET_FILE:kalvoio_tool> ${PROJECT_VERSION})
  set(kalvoio_wine_env "WINEPREFIX=${KALVOIO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  add_test(NAME windows_tool_cases COMMAND ${kalvoio_tool_cases})
  set_tests_properties(windows_tool_cases PROPERTIES
    ENVIRONMENT "${kalvoio_wine_env}" TIMEOUT 600)
  if(KALVOIO_WIN_PG_TEST_URI)
    add_test(NAME windows_tool_cases_pg COMMAND ${kalvoio_tool_cases})
    set_tests_properties(windows_tool_cases_pg PROPERTIES
      ENVIRONMENT "${kalvoio_wine_env};KALVOIO_STORAGE=${KALVOIO_WIN_PG_TEST_URI}"
      FIXTURES_REQUIRED pg_server LABELS pg TIMEOUT 600)
  endif()
endif()

if(WIN32 AND TARGET kalvoio)
  # The scripted sessions: C, no C++ run-time, only LoadLibrary and
  # GetProcAddress.
  add_executable(dll_caller ${CMAKE_CURRENT_LIST_DIR}/dll_caller.c)
  add_dependencies(dll_caller kalvoio platform_helper)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows)
  add_test(NAME windows_dll_session
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
    COMMAND dll_caller session $<TARGET_FILE:kalvoio>)
  add_test(NAME windows_dll_lock
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
    COMMAND dll_caller lock $<TARGET_FILE:kalvoio> $<TARGET_FILE:platform_helper>)
  add_test(NAME windows_dll_unload
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
    COMMAND dll_caller unload $<TARGET_FILE:kalvoio>)
  add_test(NAME windows_dll_ini
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
    COMMAND dll_caller ini $<TARGET_FILE:kalvoio>)
  # The scripted session once more, with the files on the practice's server
  # (tests/storages/pg.cmake starts it on TCP loopback).
  # Its data directory is made on the server first, as a practice makes
  # its directories (`kalvoio mkdir`; here by a Windows program, which
  # names it as the DLL does).
  if(KALVOIO_WIN_PG_TEST_URI)
    add_test(NAME windows_dll_session_pg_dir
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
      COMMAND engine_peer mkdir dll-session)
    set_tests_properties(windows_dll_session_pg_dir PROPERTIES
      ENVIRONMENT "KALVOIO_STORAGE=${KALVOIO_WIN_PG_TEST_URI}"
      FIXTURES_REQUIRED pg_server FIXTURES_SETUP windows_dll_session_pg_dir
      LABELS pg)
    add_test(NAME windows_dll_session_pg
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
      COMMAND dll_caller session $<TARGET_FILE:kalvoio>)
    set_tests_properties(windows_dll_session_pg PROPERTIES
      ENVIRONMENT "KALVOIO_STORAGE=${KALVOIO_WIN_PG_TEST_URI}"
      FIXTURES_REQUIRED "pg_server;windows_dll_session_pg_dir" LABELS pg)
  endif()

  # The export table against the 29 entries declared in include/kalvoio.h
  # and defined in files/.
  add_test(NAME windows_dll_exports
    COMMAND ${CMAKE_COMMAND}
      -DOBJDUMP=${CMAKE_OBJDUMP}
      -DDLL=$<TARGET_FILE:kalvoio>
      -DHEADER=${CMAKE_SOURCE_DIR}/include/kalvoio.h
      -DSOURCES=${CMAKE_SOURCE_DIR}/files
      -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)

  # kalvoio.dll needs nothing beside it but what Windows carries.
  add_test(NAME windows_dll_imports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DDLL=$<TARGET_FILE:kalvoio> -P ${CMAKE_CURRENT_LIST_DIR}/check_dll.cmake)

  # The installer (cmake/windows.cmake), run silently in a wine prefix of
  # the test's own: install, a caller of the installed DLL, a second
  # install over an edited kalvoio.ini, the uninstaller.
  if(TARGET windows_installer AND KALVOIO_WINE)
    add_test(NAME windows_installer
      COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/installer_test.sh
        ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh ${KALVOIO_WINE}
        ${KALVOIO_INSTALLER} ${PROJECT_VERSION} ${KALVOIO_INSTALLER_STAGE}
        ${CMAKE_SOURCE_DIR}/docs/windows.md $<TARGET_FILE:dll_caller>
        ${CMAKE_SOURCE_DIR}/engine/settings.cc)
    set_tests_properties(windows_installer PROPERTIES TIMEOUT 600)
  endif()
endif()

# PostgreSQL's client library as the DLL carries it (cmake/libpq.cmake): a
# DLL with it linked in, called by a program under wine against a server
# that the run starts on this machine on TCP loopback
# (tests/windows/pg_server.sh; a fixture, so it starts once and is stopped
# at the end even when a test fails).
if(WIN32 AND TARGET PostgreSQL::PostgreSQL)
  add_library(pq_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/pq_probe.c)
  target_link_libraries(pq_probe PRIVATE PostgreSQL::PostgreSQL)
  set_target_properties(pq_probe PROPERTIES PREFIX "")
  add_executable(pq_client ${CMAKE_CURRENT_LIST_DIR}/pq_client.c)
  add_dependencies(pq_client pq_probe)
  set(kalvoio_pg_state ${CMAKE_BINARY_DIR}/tests/windows/pg)
  add_test(NAME windows_pg_server_start
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/pg_server.sh start ${kalvoio_pg_state})
  add_test(NAME windows_pg_server_stop
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/pg_server.sh stop ${kalvoio_pg_state})
  set_tests_properties(windows_pg_server_start PROPERTIES FIXTURES_SETUP kalvoio_pg)
  set_tests_properties(windows_pg_server_stop PROPERTIES FIXTURES_CLEANUP kalvoio_pg)
  add_test(NAME windows_pg_client
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows
    COMMAND pq_client $<TARGET_FILE:pq_probe> pg)
  set_tests_properties(windows_pg_client PROPERTIES FIXTURES_REQUIRED kalvoio_pg)
  add_test(NAME windows_pq_probe_dll
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DDLL=$<TARGET_FILE:pq_probe> -DEXPORTS=pq_probe
      -P ${CMAKE_CURRENT_LIST_DIR}/check_dll.cmake)
endif()
