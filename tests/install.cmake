# The installed library and command (cmake/install.cmake, cmake/deb/):
# installing into a temporary prefix and building callers against it, the
# manual page, and the Debian package installed into and removed from a
# scratch root. The release build only: the sanitizer build's library
# needs its run-time in every caller.
if(NOT WIN32 AND NOT KALVOIO_SANITIZE)
  set(kalvoio_install_test ${CMAKE_CURRENT_LIST_DIR}/install_test.sh)

  add_test(NAME install_prefix
    COMMAND ${kalvoio_install_test} prefix ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})
  add_test(NAME install_man
    COMMAND ${kalvoio_install_test} man $<TARGET_FILE:kalvoio_tool> ${CMAKE_BINARY_DIR}/kalvoio.1
            ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})
  # The package is built in a tree of its own kept in this build tree, so
  # that later runs rebuild only what changed.
  add_test(NAME install_deb
    COMMAND ${kalvoio_install_test} deb ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/deb-build
            ${PROJECT_VERSION} ${KALVOIO_LMDB_SOURCE_DIR})
  set_tests_properties(install_prefix install_man install_deb PROPERTIES
    LABELS install TIMEOUT 300)
endif()
