# The growth of a file under a writer while a reader keeps (or lets go of)
# its read snapshot.
add_executable(snapshot_growth ${CMAKE_CURRENT_LIST_DIR}/snapshot_growth.cc)
target_link_libraries(snapshot_growth PRIVATE kalvoio_engine pthread)
