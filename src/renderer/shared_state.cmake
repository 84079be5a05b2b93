# Flags, channel map, command slots, queues and the messages between threads.
add_library(morvane_shared_state STATIC ${CMAKE_CURRENT_LIST_DIR}/shared_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_priority.cpp)
target_include_directories(morvane_shared_state PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_shared_state PUBLIC morvane_aja_lib morvane_log fmt::fmt Threads::Threads)
morvane_warnings(morvane_shared_state)
