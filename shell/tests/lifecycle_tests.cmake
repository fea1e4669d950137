# Tests of the settings files (no Qt), and of start-up and shutdown on the real window and as a
# whole program in a process of its own.
add_executable(settings_tests
  ${CMAKE_CURRENT_LIST_DIR}/ini_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_directory_test.cpp
)
target_link_libraries(settings_tests PRIVATE shell_settings testsupport GTest::gtest_main)
gtest_discover_tests(settings_tests DISCOVERY_MODE PRE_TEST)

add_executable(lifecycle_tests
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
)
target_link_libraries(lifecycle_tests PRIVATE shell_test_main shell testsupport Qt6::Test GTest::gtest)
# The program under test, copied by the process tests into directories of their own.
target_compile_definitions(lifecycle_tests PRIVATE KELVANE_PROGRAM="$<TARGET_FILE:kelvane>")
add_dependencies(lifecycle_tests kelvane)
gtest_discover_tests(lifecycle_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
