# The Renderer's lifecycle and the control plane: command thread, control
# thread and channel set-up. Needs the card (src/card).
if(NOT TARGET morvane_card)
  return()
endif()
add_library(morvane_renderer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_setup.cpp)
target_include_directories(morvane_renderer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_renderer PUBLIC morvane_shared_state morvane_aja_lib fmt::fmt
  Threads::Threads)
# The parts built by others join as their targets appear.
foreach(dep morvane_card morvane_render_thread morvane_preview
            morvane_window morvane_wrapper morvane_log)
  if(TARGET ${dep})
    target_link_libraries(morvane_renderer PUBLIC ${dep})
  endif()
endforeach()
morvane_warnings(morvane_renderer)
