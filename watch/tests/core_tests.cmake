add_executable(watch_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/classifier_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/suspect_tally_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/review_test.cpp
)
target_link_libraries(watch_core_tests PRIVATE watch testsupport GTest::gtest_main)
gtest_discover_tests(watch_core_tests DISCOVERY_MODE PRE_TEST)
