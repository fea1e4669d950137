#!/usr/bin/env bash
# Runs the watch core's benchmarks from the build directory given (default build-bench).
set -euo pipefail
build=${1:-build-bench}
exec "$build/bench/watch_core_bench" --benchmark_counters_tabular=true "${@:2}"
