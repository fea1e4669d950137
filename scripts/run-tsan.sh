#!/usr/bin/env bash
# Builds the traffic watch and its tests with ThreadSanitizer in build-tsan and runs them: the capture
# thread against the user-interface side (appends, reviews, filter changes, Enable and Disable). Fails
# on any data race, lock-order inversion or failed test. The tests that need root skip without it.
#
# Usage: scripts/run-tsan.sh [extra ctest arguments for the watch tests, e.g. -R LiveCapture]
set -euo pipefail

cd "$(dirname "$0")/.."
build=build-tsan
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DKELVANE_SANITIZE=thread -DKELVANE_SHELL=OFF >/dev/null
# Only what the watch's folders define (the library and its test programs), and the fault tests.
cmake --build "$build" -j "$jobs" --target watch/all tests/faults/all

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
status=0
ctest --test-dir "$build/watch" --output-on-failure --timeout 600 -j "$jobs" "$@" || status=1
# Of the fault tests, the one where the two threads meet: the others read files on one thread, and
# run in the two other builds.
ctest --test-dir "$build/tests/faults" --output-on-failure --timeout 600 -j "$jobs" -R '^WatchCycles\.' ||
  status=1
exit $status
