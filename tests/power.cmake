# Power loss, simulated: power_writer carries definitions of the libc calls
# that sync a file (power_shim.c), which keep a shadow of what reached the
# disk; power_loss_test makes the files a power loss might leave from it
# and has engine_peer open them. Linux only, as the definitions stand in
# for glibc's. A few cycles in the normal run, many in the long one
# (KALVOIO_LONG=1, label long).
if(NOT WIN32)
add_executable(power_writer
  ${CMAKE_CURRENT_LIST_DIR}/power_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/power_shim.c)
target_link_libraries(power_writer PRIVATE kalvoio_engine ${CMAKE_DL_LIBS})
set_target_properties(power_writer PROPERTIES ENABLE_EXPORTS ON)

add_executable(power_loss_test ${CMAKE_CURRENT_LIST_DIR}/power_loss_test.cc)
target_link_libraries(power_loss_test PRIVATE kalvoio_engine GTest::gtest_main)
target_compile_definitions(power_loss_test PRIVATE
  POWER_WRITER_PATH="$<TARGET_FILE:power_writer>"
  ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
add_dependencies(power_loss_test power_writer engine_peer)
add_test(NAME power_loss COMMAND power_loss_test)
set_tests_properties(power_loss PROPERTIES TIMEOUT 600
  ENVIRONMENT "KALVOIO_LONG=0")
add_test(NAME power_loss_long COMMAND power_loss_test)
set_tests_properties(power_loss_long PROPERTIES TIMEOUT 3600 LABELS long
  ENVIRONMENT "KALVOIO_LONG=1")
endif()
