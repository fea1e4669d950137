# The settings files and the settings directory (a library without Qt), and the close requests that
# the program entry routes to the window.
add_library(shell_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ini_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_directory.cpp
)
target_include_directories(shell_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(shell_settings PUBLIC common)

target_sources(shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/close_requests.cpp)
target_link_libraries(shell PUBLIC shell_settings)
