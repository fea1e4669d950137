#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz and
# runs each on a copy of its seed corpus for SECONDS_TOTAL of wall-clock time in all (default 60): as
# many targets at once as there are cores, so each runs the whole time when the cores are as many as the
# targets, and rounds of them split it otherwise. Fails when any target crashes, leaks, times out or breaks
# one of its property checks; the input that did it is kept under build-fuzz/crashes/<target>/.
#
# Usage: scripts/run-fuzz.sh [SECONDS_TOTAL]
#   FUZZ_TARGETS="fuzz_log_scan fuzz_ini_file"  run only these
#   FUZZ_JOBS=N                                 targets run at once (default: the number of cores)
#   FUZZ_KEEP=DIR                               keep the inputs the run found in DIR/<target>/ (default:
#                                               a temporary directory, removed afterwards; seed
#                                               corpora in fuzz/corpus/ are never written)
# A longer run, e.g. an hour on every core:  FUZZ_KEEP=$HOME/kelvane-fuzz scripts/run-fuzz.sh 3600
set -euo pipefail

cd "$(dirname "$0")/.."
total=${1:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
build=build-fuzz

if ! command -v clang++ >/dev/null; then
  echo "run-fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON -DKELVANE_SHELL=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
keep=${FUZZ_KEEP:-$work/found}

# Each round runs up to $jobs targets side by side; the rounds share the time.
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
each=$(( total / rounds ))
(( each >= 1 )) || each=1
echo "fuzzing ${#targets[@]} targets, $each s each, $jobs at once"

run_one() {
  local target=$1 corpus="$keep/$1" crashes="$build/crashes/$1"
  mkdir -p "$corpus" "$crashes"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  # The first directory receives new inputs; seeds are read from a copy. The targets' scratch files
  # go into the run's folder (TMPDIR), which goes with it.
  mkdir -p "$work/tmp/$target"
  TMPDIR="$work/tmp/$target" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$each" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$work/$target.log" 2>&1
}

failed=()
declare -A pid_of=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  pid_of=()
  for target in "${targets[@]:i:jobs}"; do
    if [[ ! -x $build/fuzz/$target ]]; then
      echo "run-fuzz.sh: no target $target" >&2
      failed+=("$target")
      continue
    fi
    run_one "$target" &
    pid_of[$target]=$!
  done
  for target in "${!pid_of[@]}"; do
    if wait "${pid_of[$target]}"; then
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || true)
      cov=$(grep -o 'cov: [0-9]*' "$work/$target.log" | tail -1 || true)
      echo "  ok   $target: ${runs:-?} runs, ${cov:-cov: ?}"
    else
      echo "  FAIL $target (log follows; the input is in $build/crashes/$target/)"
      tail -n 40 "$work/$target.log"
      failed+=("$target")
    fi
  done
done

if (( ${#failed[@]} )); then
  echo "run-fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz.sh: no crash in ${#targets[@]} targets"
