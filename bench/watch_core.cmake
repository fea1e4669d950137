add_executable(watch_core_bench ${CMAKE_CURRENT_LIST_DIR}/watch_core_bench.cpp)
target_link_libraries(watch_core_bench PRIVATE watch benchmark::benchmark)
