# Colour glyphs: COLRv1 paint graph to instruction tree (colour_graph) and
# its cairo rasteriser (colour_raster, sweep_gradient). Target morvane_colour.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

add_library(morvane_colour STATIC
  ${CMAKE_CURRENT_LIST_DIR}/colour_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/colour_raster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sweep_gradient.cpp)
morvane_warnings(morvane_colour)
morvane_include_root(morvane_colour)
target_link_libraries(morvane_colour
  PUBLIC morvane_aja_lib morvane_freetype fmt::fmt morvane_log
  PRIVATE PkgConfig::CAIRO)
