# Provides morvane_ntv2_library: AJA's device library libajantv2 with what its
# consumers need, for the ntv2 card backend.
#
# From MORVANE_NTV2_SDK_DIR, the SDK's source tree (16.2 and later): built
# inside this build as a subdirectory, left out of `all` (it is built because
# the adapter links it), as a Release build whatever this project's build
# type, the way its own instructions build it. Otherwise from an installed
# package (17.1 and later install one): find_package(ajantv2), target
# AJA::ajantv2, whose interface carries -DNDEBUG and optimisation flags; only
# its include directories, link libraries and other definitions are taken.
#
# Either way the library's headers are system headers to us (our warnings do
# not apply to them), and AJALinux and AJA_LINUX are defined, which the
# library's headers need and neither form of the library passes on.
include_guard(GLOBAL)

add_library(morvane_ntv2_library INTERFACE)
target_compile_definitions(morvane_ntv2_library INTERFACE AJALinux AJA_LINUX)

if(MORVANE_NTV2_SDK_DIR)
  if(NOT EXISTS "${MORVANE_NTV2_SDK_DIR}/ajalibraries/ajantv2/CMakeLists.txt")
    message(FATAL_ERROR "MORVANE_NTV2_SDK_DIR=${MORVANE_NTV2_SDK_DIR} is not an NTV2 SDK source tree "
                        "(no ajalibraries/ajantv2/CMakeLists.txt in it)")
  endif()
  block()
    # The SDK's own options: only the library, no download, no tools.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(CMAKE_BUILD_TYPE Release)
    set(AJA_BUILD_APPS OFF)
    set(AJA_BUILD_DRIVER OFF)
    set(AJA_BUILD_QT_BASED OFF)
    set(AJA_BUILD_TESTS OFF)
    set(AJA_BUILD_DOCS OFF)
    set(AJA_INSTALL_HEADERS OFF)
    set(AJANTV2_DISABLE_PLUGIN_LOAD ON)
    add_subdirectory("${MORVANE_NTV2_SDK_DIR}" "${CMAKE_BINARY_DIR}/ntv2-sdk" EXCLUDE_FROM_ALL SYSTEM)
  endblock()
  if(NOT TARGET ajantv2)
    message(FATAL_ERROR "MORVANE_NTV2_SDK_DIR=${MORVANE_NTV2_SDK_DIR}: the SDK defined no ajantv2 target")
  endif()
  target_link_libraries(morvane_ntv2_library INTERFACE ajantv2)
  message(STATUS "Card backend ntv2: libajantv2 built from ${MORVANE_NTV2_SDK_DIR}")
else()
  find_package(ajantv2 CONFIG QUIET)
  if(NOT TARGET AJA::ajantv2)
    message(FATAL_ERROR
      "MORVANE_CARD_BACKEND=ntv2 needs AJA's device library, and neither form was found: give the "
      "SDK's source tree with -DMORVANE_NTV2_SDK_DIR=<path>, or point find_package(ajantv2) at an "
      "installed SDK 17.1 or later with -Dajantv2_DIR=<directory of ajantv2Config.cmake> (or "
      "-DCMAKE_PREFIX_PATH=<install prefix>).")
  endif()
  get_target_property(_ntv2_includes AJA::ajantv2 INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(_ntv2_definitions AJA::ajantv2 INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(_ntv2_links AJA::ajantv2 INTERFACE_LINK_LIBRARIES)
  if(_ntv2_includes)
    target_include_directories(morvane_ntv2_library SYSTEM INTERFACE ${_ntv2_includes})
  endif()
  if(_ntv2_definitions)
    list(FILTER _ntv2_definitions EXCLUDE REGEX "^(-D)?NDEBUG(=.*)?$")
    target_compile_definitions(morvane_ntv2_library INTERFACE ${_ntv2_definitions})
  endif()
  # The archive itself rather than the target, so that none of the target's
  # compile or link options come with it.
  target_link_libraries(morvane_ntv2_library INTERFACE "$<TARGET_LINKER_FILE:AJA::ajantv2>")
  if(_ntv2_links)
    target_link_libraries(morvane_ntv2_library INTERFACE ${_ntv2_links})
  endif()
  message(STATUS "Card backend ntv2: installed libajantv2 from ${ajantv2_DIR}")
endif()
