#!/usr/bin/env bash
# kelvane-cli serve beside report on one capture file, in turns:
#   1. wall and user time of `serve --read FILE` (the capture replayed at full speed on its own clock:
#      a review every 5 seconds of capture time, events written) and of `report --read FILE`, on
#      gen_pcap.py's file of PACKETS datagrams (default 10 million, about half an hour of capture
#      time), ROUNDS runs each (default 5), pinned to core CORE (default 3); medians and their ratio;
#   2. peak memory of both (GNU time).
# Usage: bench/run_serve.sh [BUILD_DIR] ; PACKETS=... ROUNDS=... CORE=... to change them,
# CAPTURE=FILE to time an existing capture file instead of writing one.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
cli=$build/cli/kelvane-cli
packets=${PACKETS:-10000000}
rounds=${ROUNDS:-5}
core=${CORE:-3}
[[ -x $cli ]] || { echo "run_serve.sh: $cli not built (make bench)" >&2; exit 1; }
generator=$here/../../shared/bench/gen_pcap.py
[[ -f $generator ]] || generator=/work/shared/bench/gen_pcap.py

work=$(mktemp -d /tmp/kelvane-serve-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
file=${CAPTURE:-$work/capture.pcap}
[[ -n ${CAPTURE:-} ]] || python3 "$generator" "$packets" 1 "$file"
cat "$file" >/dev/null  # both read from the page cache

declare -A wall user memory
for _ in $(seq "$rounds"); do
  for name in report serve; do
    if [[ $name == serve ]]; then
      command=("$cli" serve --read "$file" --events "$work/events.jsonl")
    else
      command=("$cli" report --read "$file")
    fi
    rm -f "$work/events.jsonl"
    /usr/bin/time -f '%e %U %M' -o "$work/time" taskset -c "$core" "${command[@]}" >/dev/null 2>&1
    read -r w u m <"$work/time"
    wall[$name]+="$w "
    user[$name]+="$u "
    memory[$name]=$m
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-8s %10s %10s %12s\n' "" "wall (s)" "user (s)" "peak (KiB)"
for name in report serve; do
  printf '%-8s %10s %10s %12s\n' "$name" "$(median "${wall[$name]}")" "$(median "${user[$name]}")" "${memory[$name]}"
done
awk -v s="$(median "${wall[serve]}")" -v r="$(median "${wall[report]}")" \
  'BEGIN {printf "serve / report (wall, medians): %.2f\n", s / r}'
