#!/usr/bin/env bash
# The manual pages render with man-db without a warning from groff, at 80 columns, each with its NAME.
# Usage: man_pages_test.sh PAGE.1...
set -euo pipefail
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $# -gt 0 ]] || skip "no manual page was built: scdoc is missing (scripts/install-deps.sh installs it)"
command -v man >/dev/null || skip "man is missing (man-db; scripts/install-deps.sh installs it)"

export LC_ALL=C.UTF-8 MANWIDTH=80
for page in "$@"; do
  name=$(basename "$page" .1)
  warnings=$(man -l --warnings=all "$page" 2>&1 >/dev/null) || { echo "FAILED: man -l $page failed: $warnings"; exit 1; }
  [[ -z $warnings ]] || { echo "FAILED: $name(1) renders with warnings:"; echo "$warnings"; exit 1; }
  text=$(man -l "$page" 2>/dev/null | col -b)
  grep -q "^       $name - " <<<"$text" || { echo "FAILED: $name(1) has no NAME line '$name - ...'"; exit 1; }
  wide=$(awk 'length > 80' <<<"$text")
  [[ -z $wide ]] || { echo "FAILED: $name(1) has lines over 80 columns:"; echo "$wide"; exit 1; }
  echo "$name(1) renders without warnings"
done
