# Provides morvane_freetype: a FreeType whose COLRv1 calls work. Until the
# probe and the source build are in place this is the system FreeType.
find_package(Freetype REQUIRED)
add_library(morvane_freetype INTERFACE)
target_link_libraries(morvane_freetype INTERFACE Freetype::Freetype)
