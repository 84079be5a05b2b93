# Provides morvane_freetype: a FreeType whose COLRv1 calls work.
#
# Debian 12's libfreetype6 has them switched off. At configure time a small
# probe asks the system FreeType for a COLRv1 paint; if it answers, that is
# used. Otherwise the FreeType that scripts/setup.d/50-freetype-colr builds
# (shared, soname libfreetype.so.6) is linked with a run path, so that it is
# loaded before anything else asks for libfreetype.so.6 and HarfBuzz and cairo
# use the same one. Without that build, the system FreeType stands in and
# MORVANE_FREETYPE_HAS_COLRV1 is 0 (colour glyphs will not draw).
#
# Sets MORVANE_FREETYPE_HAS_COLRV1 (0/1) and MORVANE_FREETYPE_LIBRARY_DIR
# (the run-path directory, empty for the system one).
include_guard(GLOBAL)

find_package(Freetype REQUIRED)

get_filename_component(_morvane_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(MORVANE_FREETYPE_COLR_DIR "${_morvane_source_root}/build/deps/freetype-colr"
    CACHE PATH "Where scripts/setup.d/50-freetype-colr builds FreeType with COLRv1")
set(_morvane_ft_probe_src "${CMAKE_CURRENT_LIST_DIR}/probes/freetype_colrv1.c")
set(_morvane_ft_probe_font "${_morvane_source_root}/assets/test-fonts/test_glyphs-glyf_colr_1.ttf")

# Runs the probe against a FreeType given by include dirs and a library file.
function(_morvane_probe_freetype result_var tag include_dirs library)
  set(link_options "")
  get_filename_component(lib_dir "${library}" DIRECTORY)
  if(NOT library MATCHES "^/usr/lib")
    set(link_options "-Wl,-rpath,${lib_dir}")
  endif()
  try_run(run_result compile_ok
    SOURCES "${_morvane_ft_probe_src}"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dirs}"
    LINK_LIBRARIES "${library}"
    LINK_OPTIONS ${link_options}
    COMPILE_OUTPUT_VARIABLE compile_output
    ARGS "${_morvane_ft_probe_font}")
  if(compile_ok AND run_result EQUAL 0)
    set(${result_var} 1 PARENT_SCOPE)
  else()
    set(${result_var} 0 PARENT_SCOPE)
  endif()
endfunction()

add_library(morvane_freetype INTERFACE)
set(MORVANE_FREETYPE_LIBRARY_DIR "")

if(NOT DEFINED MORVANE_FREETYPE_SYSTEM_COLRV1)
  _morvane_probe_freetype(_probe system "${FREETYPE_INCLUDE_DIRS}" "${FREETYPE_LIBRARY}")
  set(MORVANE_FREETYPE_SYSTEM_COLRV1 ${_probe} CACHE INTERNAL "System FreeType answers COLRv1 calls")
endif()

set(_morvane_ft_colr_lib "${MORVANE_FREETYPE_COLR_DIR}/install/lib/libfreetype.so.6")
set(_morvane_ft_colr_inc "${MORVANE_FREETYPE_COLR_DIR}/install/include/freetype2")

if(MORVANE_FREETYPE_SYSTEM_COLRV1)
  message(STATUS "FreeType: system ${FREETYPE_VERSION_STRING} has COLRv1")
  target_link_libraries(morvane_freetype INTERFACE Freetype::Freetype)
  set(MORVANE_FREETYPE_HAS_COLRV1 1)
elseif(EXISTS "${_morvane_ft_colr_lib}")
  # Probe the built one too, once per library file.
  file(TIMESTAMP "${_morvane_ft_colr_lib}" _stamp)
  if(NOT MORVANE_FREETYPE_COLR_PROBED STREQUAL "${_morvane_ft_colr_lib}@${_stamp}")
    _morvane_probe_freetype(_probe built "${_morvane_ft_colr_inc}" "${_morvane_ft_colr_lib}")
    set(MORVANE_FREETYPE_COLR_OK ${_probe} CACHE INTERNAL "Built FreeType answers COLRv1 calls")
    set(MORVANE_FREETYPE_COLR_PROBED "${_morvane_ft_colr_lib}@${_stamp}" CACHE INTERNAL "")
  endif()
  if(NOT MORVANE_FREETYPE_COLR_OK)
    message(FATAL_ERROR "FreeType in ${MORVANE_FREETYPE_COLR_DIR} does not answer COLRv1 calls; "
                        "delete that directory and run scripts/setup again")
  endif()
  message(STATUS "FreeType: COLRv1 build in ${MORVANE_FREETYPE_COLR_DIR}")
  add_library(morvane_freetype_colr SHARED IMPORTED GLOBAL)
  set_target_properties(morvane_freetype_colr PROPERTIES
    IMPORTED_LOCATION "${_morvane_ft_colr_lib}"
    IMPORTED_SONAME "libfreetype.so.6"
    INTERFACE_INCLUDE_DIRECTORIES "${_morvane_ft_colr_inc}")
  get_filename_component(MORVANE_FREETYPE_LIBRARY_DIR "${_morvane_ft_colr_lib}" DIRECTORY)
  # Link it by soname ahead of everything (--no-as-needed keeps it in the
  # executable's own needed list, which is what makes HarfBuzz and cairo bind
  # to it), and put its directory on the run path.
  target_link_libraries(morvane_freetype INTERFACE
    "-Wl,--push-state,--no-as-needed" morvane_freetype_colr "-Wl,--pop-state")
  target_link_options(morvane_freetype INTERFACE "-Wl,-rpath,${MORVANE_FREETYPE_LIBRARY_DIR}")
  set(MORVANE_FREETYPE_HAS_COLRV1 1)
else()
  message(WARNING "FreeType: the system's has no working COLRv1 calls and no COLRv1 build was found in "
                  "${MORVANE_FREETYPE_COLR_DIR}; run scripts/setup. Colour glyphs will not draw.")
  target_link_libraries(morvane_freetype INTERFACE Freetype::Freetype)
  set(MORVANE_FREETYPE_HAS_COLRV1 0)
endif()
target_compile_definitions(morvane_freetype INTERFACE MORVANE_FREETYPE_HAS_COLRV1=${MORVANE_FREETYPE_HAS_COLRV1})
