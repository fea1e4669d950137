#!/usr/bin/env bash
# Starts the window on a virtual X display (Xvfb) and saves a picture of each page under docs/:
# window-nat.png (traffic watch on, a result listed), window-logs.png (after a log scan), window-about.png.
# As root the NAT picture shows a real capture between two network namespaces that it makes.
# Usage: scripts/screenshots.sh [build directory, default build-screenshots]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh screenshots
build=${1:-build-screenshots}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target kelvane_screenshots -j "$(nproc)"

# A display number that no running server holds.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

mkdir -p docs
DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 "$build/shell/tests/kelvane_screenshots" docs
