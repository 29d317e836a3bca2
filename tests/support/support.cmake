# The tests' and benchmarks' support library (tests/support/): helper
# processes, a program run with its output kept, files and text. POSIX
# only; it opens no data file and needs no test framework.
if(NOT WIN32 AND NOT TARGET kalvoio_test_support)
  add_library(kalvoio_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/process.cc
    ${CMAKE_CURRENT_LIST_DIR}/text.cc)
endif()
