# Windows settings of the library and the tests of the Windows target. Run
# at the end of the top directory (deferred there), once every target
# exists.

if(WIN32 AND TARGET kalvoio)
  # kalvoio.dll with its import library kalvoio.dll.a: every entry is
  # exported under its plain name (INSCIO, not INSCIO@8) while it keeps the
  # stdcall convention; the import library (remade after the link) lets
  # callers compiled against kalvoio.h link to those plain names.
  find_program(KALVOIO_DLLTOOL NAMES ${KALVOIO_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
  set_target_properties(kalvoio PROPERTIES PREFIX "" IMPORT_PREFIX ""
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_options(kalvoio PRIVATE
    -Wl,--kill-at
    -Wl,--output-def,${CMAKE_BINARY_DIR}/kalvoio.exports.def)
  # The import library is remade right after the link, by the link rule's
  # launcher (a post-build step can only be added where the target is made).
  set_property(TARGET kalvoio PROPERTY RULE_LAUNCH_LINK
    "${CMAKE_COMMAND} -DEXPORTS_DEF=${CMAKE_BINARY_DIR}/kalvoio.exports.def \
-DDEF=${CMAKE_BINARY_DIR}/bin/kalvoio.def -DDLLTOOL=${KALVOIO_DLLTOOL} \
-DDLL_NAME=kalvoio.dll -DIMPLIB=${CMAKE_BINARY_DIR}/bin/kalvoio.dll.a \
-P ${CMAKE_SOURCE_DIR}/cmake/make_implib.cmake --")
endif()

# The installer (cmake/nsis/kalvoio.nsi.in), where NSIS is installed
# (mk/windows.mk installs it): the DLL and kalvoio.exe without their
# debugging information, the files a program built against the DLL needs,
# the commented settings file and the documents, staged in
# installer/stage/ and packed into installer/kalvoio-VERSION-setup.exe.
find_program(KALVOIO_MAKENSIS makensis)
if(WIN32 AND TARGET kalvoio AND TARGET kalvoio_tool AND KALVOIO_MAKENSIS)
  find_program(KALVOIO_STRIP NAMES ${KALVOIO_MINGW_TRIPLET}-strip strip REQUIRED)
  set(kalvoio_inst ${CMAKE_BINARY_DIR}/installer)
  set(KALVOIO_INSTALLER_STAGE ${kalvoio_inst}/stage)
  set(KALVOIO_INSTALLER ${kalvoio_inst}/kalvoio-${PROJECT_VERSION}-setup.exe)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/nsis/kalvoio.nsi.in
    ${kalvoio_inst}/kalvoio.nsi @ONLY)
  set(kalvoio_inst_files
    ${CMAKE_BINARY_DIR}/bin/kalvoio-backup.cmd
    ${CMAKE_SOURCE_DIR}/cmake/nsis/kalvoio.ini
    ${CMAKE_SOURCE_DIR}/include/kalvoio.h
    ${CMAKE_BINARY_DIR}/bin/kalvoio.dll.a
    ${CMAKE_BINARY_DIR}/bin/kalvoio.def
    ${CMAKE_SOURCE_DIR}/cobol/IOCONTROL.cpy
    ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_SOURCE_DIR}/docs/windows.md
    ${CMAKE_SOURCE_DIR}/docs/deploying.md
    ${CMAKE_SOURCE_DIR}/docs/tool.md)
  add_custom_command(OUTPUT ${KALVOIO_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KALVOIO_INSTALLER_STAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KALVOIO_INSTALLER_STAGE}
    COMMAND ${KALVOIO_STRIP} -o ${KALVOIO_INSTALLER_STAGE}/kalvoio.dll
      $<TARGET_FILE:kalvoio>
    COMMAND ${KALVOIO_STRIP} -o ${KALVOIO_INSTALLER_STAGE}/kalvoio.exe
      $<TARGET_FILE:kalvoio_tool>
    COMMAND ${CMAKE_COMMAND} -E copy ${kalvoio_inst_files}
      ${KALVOIO_INSTALLER_STAGE}/
    COMMAND ${KALVOIO_MAKENSIS} -V2 ${kalvoio_inst}/kalvoio.nsi
    DEPENDS kalvoio kalvoio_tool ${kalvoio_inst_files}
      ${CMAKE_SOURCE_DIR}/cmake/nsis/kalvoio.nsi.in
    WORKING_DIRECTORY ${kalvoio_inst}
    COMMENT "windows: the installer, ${KALVOIO_INSTALLER}"
    VERBATIM)
  add_custom_target(windows_installer ALL DEPENDS ${KALVOIO_INSTALLER})
endif()

if(KALVOIO_TESTS)
  include(${CMAKE_SOURCE_DIR}/tests/windows/tests.cmake)
endif()

# The test programs of tests/ use a few POSIX calls (helper processes on
# pipes, scratch directories, the environment); in the Windows build they
# get them from tests/windows/posix/.
if(WIN32 AND KALVOIO_TESTS)
  get_property(kalvoio_test_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests
               PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${kalvoio_test_targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_include_directories(${t} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows/posix)
      target_compile_options(${t} PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/windows/posix/posix_compat.h)
    endif()
  endforeach()
endif()
