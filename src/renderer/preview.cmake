# The preview windows drawn on the UI thread (target morvane_preview).
if(NOT TARGET morvane_render_pass OR NOT TARGET morvane_window OR NOT TARGET morvane_shared_state)
  return()
endif()
add_library(morvane_preview STATIC ${CMAKE_CURRENT_LIST_DIR}/preview.cpp)
target_include_directories(morvane_preview PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_preview
  PUBLIC morvane_window morvane_shared_state morvane_render_pass morvane_gpu morvane_text fmt::fmt
  PRIVATE morvane_log)
morvane_warnings(morvane_preview)
