#!/usr/bin/env bash
# Starts the window on a virtual X display (Xvfb) with a window manager (openbox), so that the frame
# and title bar are in the pictures, and saves a picture of each page under docs/:
# window-nat.png (traffic watch on, a result listed), window-logs.png (after a log scan), window-about.png,
# window-evidence.png (the evidence dialog of a NAT); and report-html.png, the HTML report in headless
# Chromium.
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
wm_home=$(mktemp -d)
demo=$(mktemp -d)
xvfb=
wm=
trap 'for p in $wm $xvfb; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$wm_home" "$demo"' EXIT
Xvfb ":$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
# A real window manager draws the frame and title bar the pictures show; the window is placed once it
# has taken the screen.
DISPLAY=":$display" HOME="$wm_home" XDG_CONFIG_HOME="$wm_home" openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  DISPLAY=":$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

mkdir -p docs
# The small capture and log of a NAT, a proxy and others: the window's evidence dialog and the HTML
# report show the same NAT.
python3 scripts/report_demo.py "$demo"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 "$build/shell/tests/kelvane_screenshots" docs \
  "$demo/demo.pcap" 192.0.2.10

# The HTML report of the capture and log, with the NAT's detail open, in headless Chromium.
cmake --build "$build" --target kelvane-cli -j "$(nproc)"
# Run in the folder, so that the page names the files as a user would have typed them.
cli=$(realpath "$build/cli/kelvane-cli")
(cd "$demo" && "$cli" report --format html --read demo.pcap --log access.log >report.html)
python3 cli/tests/report_html_browser.py "$demo/report.html" --open 192.0.2.10 --screenshot docs/report-html.png >/dev/null
rm -rf "$demo"
