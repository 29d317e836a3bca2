# The include graph keeps the layers apart (include_graph.sh says how).
if(NOT WIN32)
  add_test(NAME include_graph
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/include_graph.sh ${CMAKE_SOURCE_DIR})
endif()
