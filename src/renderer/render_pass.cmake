# One command list into one render pass, plus the viewport and bitmap helpers
# (target morvane_render_pass).
add_library(morvane_render_pass STATIC ${CMAKE_CURRENT_LIST_DIR}/render_pass.cpp)
morvane_warnings(morvane_render_pass)
target_include_directories(morvane_render_pass PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_render_pass
  PUBLIC morvane_gpu morvane_text morvane_aja_lib
  PRIVATE morvane_log)
