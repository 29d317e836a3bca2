# The kalvoio command (POSIX systems). The target is kalvoio_tool, as the
# library itself is the target kalvoio; the program is named kalvoio.
if(NOT WIN32)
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
    ${CMAKE_CURRENT_LIST_DIR}/cmd_who.cc)
  set_target_properties(kalvoio_tool PROPERTIES OUTPUT_NAME kalvoio)
  # kalvoio_io for the table of entries only (`call` reaches the entries
  # themselves through libkalvoio.so).
  target_link_libraries(kalvoio_tool PRIVATE kalvoio_engine kalvoio_io ${CMAKE_DL_LIBS})
  # `call` finds the library of its own build.
  add_dependencies(kalvoio_tool kalvoio)
endif()
