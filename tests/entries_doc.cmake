# docs/entries.md is what the module table and the entries' units make
# (tools/entries_doc.cmake).
if(TARGET entries_doc)
  add_test(NAME entries_doc_is_current
    COMMAND entries_doc --check ${CMAKE_SOURCE_DIR}/docs/entries.md)
endif()
