#!/usr/bin/env bash
# Runs every benchmark of bench/run_*.sh against the build directory given (default build-bench).
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/run_*.sh; do
  [[ -e $script ]] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
