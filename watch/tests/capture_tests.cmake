# The capture layer over capture files the tests write, and live capture in network namespaces.
add_executable(watch_capture_tests ${CMAKE_CURRENT_LIST_DIR}/capture_file_test.cpp)
target_link_libraries(watch_capture_tests PRIVATE watch testsupport GTest::gtest_main)
gtest_discover_tests(watch_capture_tests DISCOVERY_MODE PRE_TEST)

# Needs root for the namespaces and the capture; skips without it.
add_executable(watch_capture_live_tests ${CMAKE_CURRENT_LIST_DIR}/capture_live_test.cpp)
target_link_libraries(watch_capture_live_tests PRIVATE watch testsupport GTest::gtest_main)
gtest_discover_tests(watch_capture_live_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "root;netns")
