# Card start-up: opens, claims and genlocks the card at start-up.
if(NOT TARGET morvane_sys OR NOT TARGET morvane_log OR NOT TARGET morvane_shared_state)
  return()
endif()
add_library(morvane_card_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/card_startup.cpp)
target_include_directories(morvane_card_startup PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvane_card_startup PUBLIC morvane_sys morvane_shared_state morvane_aja_lib
  PRIVATE morvane_log)
morvane_warnings(morvane_card_startup)
