# The access-log scan, run side by side with wc, awk and sort, and GoAccess by bench/run_logscan.sh.
add_executable(logscan_bench logscan_bench.cpp)
target_link_libraries(logscan_bench PRIVATE logscan)
