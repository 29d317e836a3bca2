# What `cmake --install` (and `make install`, `make deb`) puts in place on
# POSIX systems, in the GNUInstallDirs places under the prefix:
#
#   LIBDIR/libkalvoio.so.MAJOR.MINOR.PATCH   the library, soname libkalvoio.so.MAJOR
#   LIBDIR/libkalvoio.so.MAJOR, .so          its soname and linker links
#   INCLUDEDIR/kalvoio.h                     the C header
#   DATADIR/kalvoio/cobol/IOCONTROL.cpy      the control-block copybook
#   BINDIR/kalvoio                           the operators' command
#   MANDIR/man1/kalvoio.1                    its manual page
#   LIBDIR/pkgconfig/kalvoio.pc              pkg-config
#   LIBDIR/cmake/kalvoio/                    find_package(kalvoio): kalvoio::kalvoio
#
# The version is the project's VERSION (top CMakeLists.txt) and nothing
# else: the soname, the package files, the manual page and
# `kalvoio --version` all take it from there.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The ABI follows the major version: a caller linked against
# libkalvoio.so.0 runs with every 0.x library.
set_target_properties(kalvoio PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# Callers of the installed library find kalvoio.h through the target.
set_property(TARGET kalvoio APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

target_compile_definitions(kalvoio_tool PRIVATE KALVOIO_VERSION="${PROJECT_VERSION}")

# `kalvoio call` loads the library by name; installed under a prefix that
# is not on the loader's path, the command finds the library beside it.
# A system package (prefix /usr) sets this OFF: the library is on the
# default path there.
option(KALVOIO_INSTALL_RPATH "Give the installed kalvoio command a relative run path to the library" ON)
if(KALVOIO_INSTALL_RPATH)
  file(RELATIVE_PATH kalvoio_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(kalvoio_tool PROPERTIES INSTALL_RPATH "\$ORIGIN/${kalvoio_bin_to_lib}")
endif()

set(KALVOIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kalvoio)
set(KALVOIO_COBOL_DIR ${CMAKE_INSTALL_DATADIR}/kalvoio/cobol)

install(TARGETS kalvoio EXPORT kalvoioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS kalvoio_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/include/kalvoio.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/cobol/IOCONTROL.cpy
  DESTINATION ${KALVOIO_COBOL_DIR} COMPONENT development)

# The set-up SQL that `kalvoio server-setup` carries, for an administrator
# to read (or to run by hand with psql, docs/deploying.md).
install(FILES ${CMAKE_SOURCE_DIR}/engine/pg/server_setup.sql
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kalvoio COMPONENT runtime)

# The manual page, with the version filled in.
configure_file(${CMAKE_SOURCE_DIR}/docs/kalvoio.1.in ${CMAKE_BINARY_DIR}/kalvoio.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kalvoio.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# The CMake package: relocatable (every path is relative to where the
# files end up), so one build installs under any prefix.
install(EXPORT kalvoioTargets NAMESPACE kalvoio::
  DESTINATION ${KALVOIO_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kalvoioConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kalvoioConfig.cmake
  INSTALL_DESTINATION ${KALVOIO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR KALVOIO_COBOL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kalvoioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kalvoioConfig.cmake ${CMAKE_BINARY_DIR}/kalvoioConfigVersion.cmake
  DESTINATION ${KALVOIO_CMAKE_DIR} COMPONENT development)

# The pkg-config file names the prefix the files are installed under,
# which `cmake --install --prefix` may choose only at install time: it is
# written then, to a name of its own (installs from one build may run side
# by side), and installed like any other file.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(kalvoio_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(kalvoio_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${KALVOIO_COBOL_DIR}")
  set(kalvoio_pc_COBOLDIR "${KALVOIO_COBOL_DIR}")
else()
  set(kalvoio_pc_COBOLDIR "\${prefix}/${KALVOIO_COBOL_DIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(kalvoio_pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(kalvoio_pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir [[${kalvoio_pc_LIBDIR}]])
  set(includedir [[${kalvoio_pc_INCLUDEDIR}]])
  set(coboldir [[${kalvoio_pc_COBOLDIR}]])
  set(version [[${PROJECT_VERSION}]])
  string(RANDOM LENGTH 12 kalvoio_pc_tag)
  set(kalvoio_pc_dir \"${CMAKE_BINARY_DIR}/pkgconfig-install/\${kalvoio_pc_tag}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/kalvoio.pc.in\" \"\${kalvoio_pc_dir}/kalvoio.pc\" @ONLY)
  file(INSTALL DESTINATION \"${kalvoio_pc_dest}\"
    TYPE FILE FILES \"\${kalvoio_pc_dir}/kalvoio.pc\")
  file(REMOVE_RECURSE \"\${kalvoio_pc_dir}\")
" COMPONENT development)
