# The kalvoio command on a million records: load, check, unload, rebuild.
# Run: build/bench/tool_bench (it needs about 2 GB in /tmp).
if(NOT WIN32)
  add_executable(tool_bench ${CMAKE_CURRENT_LIST_DIR}/tool_bench.cc)
  target_link_libraries(tool_bench PRIVATE kalvoio_test_support
    benchmark::benchmark)
  add_dependencies(tool_bench kalvoio_tool)
  target_compile_definitions(tool_bench PRIVATE
    KALVOIO_TOOL="$<TARGET_FILE:kalvoio_tool>")
endif()
