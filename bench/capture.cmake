# The capture over a capture file and live on a veth pair, run beside tcpdump by bench/run_capture.sh.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE watch)
