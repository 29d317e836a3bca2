# docs/entries.md, the reference of the 29 entries, made from the module
# table and the entries' units by a program that links them (the units are
# compiled into it again; the library keeps them hidden). The test
# entries_doc_is_current fails when the committed file is not what the
# program makes (tests/entries_doc.cmake); the target entries-doc writes
# it anew.
if(NOT WIN32)
  file(GLOB KALVOIO_DOC_ENTRY_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/files/accounts/*.cc
    ${CMAKE_SOURCE_DIR}/files/claims/*.cc
    ${CMAKE_SOURCE_DIR}/files/reference/*.cc)
  add_executable(entries_doc ${CMAKE_CURRENT_LIST_DIR}/entries_doc.cc
    ${KALVOIO_DOC_ENTRY_SOURCES})
  target_link_libraries(entries_doc PRIVATE kalvoio_io)
  add_custom_target(entries-doc
    COMMAND entries_doc > ${CMAKE_SOURCE_DIR}/docs/entries.md
    DEPENDS entries_doc
    COMMENT "Writing docs/entries.md from the module table")
endif()
