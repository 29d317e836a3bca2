# The kalvoio command, on POSIX systems and as kalvoio.exe on Windows. The
# target is kalvoio_tool, as the library itself is the target kalvoio; the
# program is named kalvoio.
add_executable(kalvoio_tool
  ${CMAKE_CURRENT_LIST_DIR}/kalvoio.cc
  ${CMAKE_CURRENT_LIST_DIR}/kalvoio_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_dump.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_transfer.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_create.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_backup.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_copy.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_remove.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_setup.cc
  ${CMAKE_CURRENT_LIST_DIR}/cmd_who.cc)
set_target_properties(kalvoio_tool PROPERTIES OUTPUT_NAME kalvoio)
# kalvoio_io for the table of entries only (`call` reaches the entries
# themselves through the library).
target_link_libraries(kalvoio_tool PRIVATE kalvoio_engine kalvoio_io ${CMAKE_DL_LIBS})
# `call` finds the library of its own build.
add_dependencies(kalvoio_tool kalvoio)
if(WIN32)
  # kalvoio.exe beside kalvoio.dll (the build's bin/): `call` loads the DLL
  # from its own directory. The POSIX names it uses that mean the same on
  # Windows come from tools/windows/tool_compat.h.
  target_compile_options(kalvoio_tool PRIVATE
    -include ${CMAKE_CURRENT_LIST_DIR}/windows/tool_compat.h)
  target_compile_definitions(kalvoio_tool PRIVATE
    KALVOIO_VERSION="${PROJECT_VERSION}")
  # The daily backup of a scheduled task, beside kalvoio.exe.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/kalvoio-backup.cmd
    ${CMAKE_BINARY_DIR}/bin/kalvoio-backup.cmd COPYONLY)
endif()
