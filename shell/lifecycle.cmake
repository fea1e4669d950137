# The settings files and the settings directory (no Qt), and the tests of start-up and shutdown.
add_library(shell_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ini_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_directory.cpp
)
target_include_directories(shell_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(shell_settings PUBLIC common)

if(BUILD_TESTING)
  add_executable(settings_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/ini_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/settings_directory_test.cpp
  )
  target_link_libraries(settings_tests PRIVATE shell_settings testsupport GTest::gtest_main)
  gtest_discover_tests(settings_tests DISCOVERY_MODE PRE_TEST)
endif()
