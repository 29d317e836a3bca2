# The documents' runnable shell lines (doc_lines_test.sh says which), on a
# scratch prefix and directory, and on the PostgreSQL runs' throwaway server
# where there is one. The release build only: the installed library and
# the callers built against it are those an operator gets.
if(NOT WIN32 AND NOT KALVOIO_SANITIZE)
  set(kalvoio_doc_uri "")
  set(kalvoio_doc_props LABELS docs TIMEOUT 600)
  if(KALVOIO_PG_TEST_URI)
    set(kalvoio_doc_uri "${KALVOIO_PG_TEST_URI}")
    list(APPEND kalvoio_doc_props FIXTURES_REQUIRED pg_server)
  endif()
  add_test(NAME doc_lines
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/doc_lines_test.sh ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR} ${kalvoio_doc_uri})
  set_tests_properties(doc_lines PROPERTIES ${kalvoio_doc_props})
endif()
