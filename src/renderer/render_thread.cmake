# The render thread with its frame pass, and the timecode thread. Needs the
# card (src/card) and the render pass.
if(NOT TARGET morvane_card OR NOT TARGET morvane_render_pass)
  return()
endif()
add_library(morvane_render_thread STATIC
  ${CMAKE_CURRENT_LIST_DIR}/render_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timecode_thread.cpp)
target_include_directories(morvane_render_thread PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_render_thread PUBLIC
  morvane_shared_state morvane_render_pass morvane_gpu morvane_text morvane_window morvane_card
  morvane_aja_lib fmt::fmt Threads::Threads)
foreach(dep morvane_wrapper morvane_log)
  if(TARGET ${dep})
    target_link_libraries(morvane_render_thread PUBLIC ${dep})
  endif()
endforeach()
morvane_warnings(morvane_render_thread)
