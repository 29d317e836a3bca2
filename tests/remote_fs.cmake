# Data files on a network share: the entries refuse every open there. The
# test's helpers see their data directory as a share: on Linux through
# remote_fs_seam.c (their statfs()), on Windows by UNC paths and a drive
# that `make test-windows` maps as a network drive in its wine prefix
# (mk/windows.mk: KALVOIO_WIN_NETWORK_DRIVE).
add_executable(remote_fs_caller ${CMAKE_CURRENT_LIST_DIR}/remote_fs_caller.cc)
target_link_libraries(remote_fs_caller PRIVATE kalvoio)
add_executable(remote_fs_backup ${CMAKE_CURRENT_LIST_DIR}/remote_fs_backup.cc)
target_link_libraries(remote_fs_backup PRIVATE kalvoio_engine)
if(NOT WIN32)
  foreach(t remote_fs_caller remote_fs_backup)
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/remote_fs_seam.c)
    target_link_libraries(${t} PRIVATE ${CMAKE_DL_LIBS})
  endforeach()
endif()
add_executable(remote_fs_test ${CMAKE_CURRENT_LIST_DIR}/remote_fs_test.cc)
target_link_libraries(remote_fs_test PRIVATE kalvoio_engine GTest::gtest_main)
add_dependencies(remote_fs_test remote_fs_caller remote_fs_backup)
target_compile_definitions(remote_fs_test PRIVATE
  REMOTE_FS_CALLER="$<TARGET_FILE:remote_fs_caller>"
  REMOTE_FS_BACKUP="$<TARGET_FILE:remote_fs_backup>")
set(KALVOIO_WIN_NETWORK_DRIVE "" CACHE STRING
  "A drive (N:) that wine reports as a network drive, for the tests")
set(remote_fs_props "")
if(WIN32 AND KALVOIO_WIN_NETWORK_DRIVE)
  set(remote_fs_props PROPERTIES ENVIRONMENT
    "KALVOIO_TEST_NETWORK_DRIVE=${KALVOIO_WIN_NETWORK_DRIVE}")
endif()
gtest_discover_tests(remote_fs_test DISCOVERY_TIMEOUT 60 ${remote_fs_props})
