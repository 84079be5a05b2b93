# Provides morvane_freetype: a FreeType whose COLRv1 calls work.
#
# Debian 12's libfreetype6 has them switched off. At configure time a small
# probe asks the system FreeType for a COLRv1 paint; if it answers, that is
# used. Otherwise a FreeType built by scripts/setup.d/50-freetype-colr
# (shared, soname libfreetype.so.6) is linked and found through the run path,
# so that it is loaded before anything else asks for libfreetype.so.6 and
# HarfBuzz and cairo use the same one.
#
# That build is looked for in MORVANE_FREETYPE_COLR_DIR: by default the one
# scripts/setup makes (build/deps/freetype-colr in the source tree) when it is
# there, else <build dir>/deps/freetype-colr. When it is missing, configure
# runs the script to build it there; when that fails, configure stops. No
# build goes ahead without colour glyphs.
#
# morvane_install_with_freetype(target) installs an executable together with
# that FreeType (in a directory of its own, so that nothing else on the
# machine picks it up) and gives it a run path relative to itself.
#
# Sets MORVANE_FREETYPE_HAS_COLRV1 (1) and MORVANE_FREETYPE_LIBRARY_DIR
# (the built library's directory, empty for the system one).
include_guard(GLOBAL)

find_package(Freetype REQUIRED)

get_filename_component(_morvane_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_morvane_ft_script "${_morvane_source_root}/scripts/setup.d/50-freetype-colr")
if(EXISTS "${_morvane_source_root}/build/deps/freetype-colr/install/lib/libfreetype.so.6")
  set(_morvane_ft_default_dir "${_morvane_source_root}/build/deps/freetype-colr")
else()
  set(_morvane_ft_default_dir "${CMAKE_BINARY_DIR}/deps/freetype-colr")
endif()
set(MORVANE_FREETYPE_COLR_DIR "${_morvane_ft_default_dir}"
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
set(MORVANE_FREETYPE_HAS_COLRV1 1)

if(NOT DEFINED MORVANE_FREETYPE_SYSTEM_COLRV1)
  _morvane_probe_freetype(_probe system "${FREETYPE_INCLUDE_DIRS}" "${FREETYPE_LIBRARY}")
  set(MORVANE_FREETYPE_SYSTEM_COLRV1 ${_probe} CACHE INTERNAL "System FreeType answers COLRv1 calls")
endif()

set(_morvane_ft_colr_lib "${MORVANE_FREETYPE_COLR_DIR}/install/lib/libfreetype.so.6")
set(_morvane_ft_colr_inc "${MORVANE_FREETYPE_COLR_DIR}/install/include/freetype2")

if(MORVANE_FREETYPE_SYSTEM_COLRV1)
  message(STATUS "FreeType: system ${FREETYPE_VERSION_STRING} has COLRv1")
  target_link_libraries(morvane_freetype INTERFACE Freetype::Freetype)
else()
  if(NOT EXISTS "${_morvane_ft_colr_lib}")
    set(_log "${MORVANE_FREETYPE_COLR_DIR}.log")
    message(STATUS "FreeType: the system's has no working COLRv1 calls; building one into "
                   "${MORVANE_FREETYPE_COLR_DIR} (once; log in ${_log})")
    get_filename_component(_log_dir "${_log}" DIRECTORY)
    file(MAKE_DIRECTORY "${_log_dir}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "MORVANE_FREETYPE_COLR_DIR=${MORVANE_FREETYPE_COLR_DIR}"
              "${_morvane_ft_script}"
      RESULT_VARIABLE _built
      OUTPUT_FILE "${_log}" ERROR_FILE "${_log}")
    if(NOT _built EQUAL 0 OR NOT EXISTS "${_morvane_ft_colr_lib}")
      message(FATAL_ERROR
        "FreeType: the system's FreeType ${FREETYPE_VERSION_STRING} cannot draw colour glyphs (its COLRv1 "
        "calls are switched off), and building one with them into ${MORVANE_FREETYPE_COLR_DIR} failed "
        "(see ${_log}). Run scripts/setup (it installs what the build needs and builds that FreeType), or "
        "point -DMORVANE_FREETYPE_COLR_DIR at a directory where scripts/setup.d/50-freetype-colr has built it.")
    endif()
  endif()
  # Probe the built one too, once per library file.
  file(TIMESTAMP "${_morvane_ft_colr_lib}" _stamp)
  if(NOT MORVANE_FREETYPE_COLR_PROBED STREQUAL "${_morvane_ft_colr_lib}@${_stamp}")
    _morvane_probe_freetype(_probe built "${_morvane_ft_colr_inc}" "${_morvane_ft_colr_lib}")
    set(MORVANE_FREETYPE_COLR_OK ${_probe} CACHE INTERNAL "Built FreeType answers COLRv1 calls")
    set(MORVANE_FREETYPE_COLR_PROBED "${_morvane_ft_colr_lib}@${_stamp}" CACHE INTERNAL "")
  endif()
  if(NOT MORVANE_FREETYPE_COLR_OK)
    message(FATAL_ERROR "FreeType in ${MORVANE_FREETYPE_COLR_DIR} does not answer COLRv1 calls; "
                        "delete that directory and configure again")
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
  # to it). CMake puts its directory on the build tree's run path and
  # replaces that on install.
  target_link_libraries(morvane_freetype INTERFACE
    "-Wl,--push-state,--no-as-needed" morvane_freetype_colr "-Wl,--pop-state")
endif()
target_compile_definitions(morvane_freetype INTERFACE MORVANE_FREETYPE_HAS_COLRV1=${MORVANE_FREETYPE_HAS_COLRV1})

# Installs `target` into the binary directory; with the built FreeType, that
# library goes into <libdir>/morvane_aja_server and the target's run path
# points there relative to the executable, so the installed program keeps its
# colour glyphs once the build tree is gone.
function(morvane_install_with_freetype target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT TARGET morvane_freetype_colr)
    return()
  endif()
  get_target_property(lib morvane_freetype_colr IMPORTED_LOCATION)
  file(REAL_PATH "${lib}" real_lib)
  set(lib_dest "${CMAKE_INSTALL_LIBDIR}/morvane_aja_server")
  install(FILES "${lib}" "${real_lib}" DESTINATION "${lib_dest}")
  file(RELATIVE_PATH rel "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}/morvane_aja_server")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endfunction()
