#!/usr/bin/env bash
# kelvane-cli report --read beside watch --read and tcpdump's filter pass on one capture file, in turns:
#   1. wall time of each on gen_pcap.py's file of PACKETS datagrams (default 10 million), ROUNDS runs
#      each (default 7), one after the other, each pinned to core CORE (default 3); min, median, max;
#   2. peak memory of report and watch on that file and on a file at the address bound (a datagram
#      from each of 3,200,000 sources, more than the tally and the evidence table hold);
#   3. evidence_bench on the file's first datagrams: the evidence's cost per datagram;
#   4. report --read beside tcpdump's filter pass on files of one datagram from each of 100,000,
#      1,000,000 and 3,200,000 sources (SOURCES), pinned to core CORE and on all cores, ROUNDS runs
#      each in turn: medians and their ratio (the target at 1,000,000: at most 2), peak memory.
# Usage: bench/run_report.sh [BUILD_DIR] ; PACKETS=... ROUNDS=... CORE=... SOURCES=... to change them,
# CAPTURE=FILE to time an existing capture file instead of writing one.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
cli=$build/cli/kelvane-cli
bench=$build/bench/evidence_bench
packets=${PACKETS:-10000000}
rounds=${ROUNDS:-7}
core=${CORE:-3}
sources=${SOURCES:-100000 1000000 3200000}
filter='ip and (tcp or udp) and not ip[8]=64 and not ip[8]=128'
for program in "$cli" "$bench"; do
  [[ -x $program ]] || { echo "run_report.sh: $program not built (make bench)" >&2; exit 1; }
done
generator=$here/../../shared/bench/gen_pcap.py
[[ -f $generator ]] || generator=/work/shared/bench/gen_pcap.py

work=$(mktemp -d /tmp/kelvane-report-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
file=${CAPTURE:-$work/capture.pcap}
[[ -n ${CAPTURE:-} ]] || python3 "$generator" "$packets" 1 "$file"
# Many sources: one UDP datagram (TTL 63) from each of N sources, each from an Ethernet address of its
# own, so that the on-link learning meets as many link addresses as sources. 3,200,000 is past the
# address bound of the tally and the evidence table.
many() {  # many N FILE
python3 - "$1" "$2" <<'PY'
import struct, sys
with open(sys.argv[2], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 96, 1))
    frame = bytearray(bytes(6) + b"\x02\x00" + bytes(4) + b"\x08\x00" + bytes.fromhex("4500001c00004000" "3f110000")
                      + bytes(8) + bytes(8))
    record = struct.Struct("<IIII")
    for i in range(int(sys.argv[1])):
        struct.pack_into(">I", frame, 8, i)
        struct.pack_into(">I", frame, 14 + 12, 0x0A000000 + i)
        f.write(record.pack(1_766_000_000 + i // 100_000, i % 100_000, len(frame), len(frame)) + frame)
PY
}
many 3200000 "$work/bound.pcap"
cat "$file" "$work/bound.pcap" >/dev/null  # every command reads from the page cache

# name, then the command; FILE stands for the capture.
commands=(
  "watch|$cli watch --read FILE"
  "report|$cli report --read FILE"
  "report-tsv|$cli report --format tsv --read FILE"
  "tcpdump|tcpdump -nn -r FILE -w /dev/null $filter"
)
declare -A times
for _ in $(seq "$rounds"); do
  for entry in "${commands[@]}"; do
    name=${entry%%|*}
    read -r -a command <<<"${entry#*|}"
    command=("${command[@]/FILE/$file}")
    [[ $name == tcpdump ]] && command=(tcpdump -nn -r "$file" -w /dev/null "$filter")
    start=$(date +%s%N)
    taskset -c "$core" "${command[@]}" >/dev/null 2>&1
    times[$name]+="$(( ($(date +%s%N) - start) / 1000000 )) "
  done
done
echo "-- $(basename "$file"), $rounds runs each in turn on core $core (seconds)"
printf '%-12s %7s %7s %7s\n' command min median max
declare -A median
for entry in "${commands[@]}"; do
  name=${entry%%|*}
  read -r lo mid hi < <(tr ' ' '\n' <<<"${times[$name]}" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f\n", v[1] / 1000, v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }')
  median[$name]=$mid
  printf '%-12s %7s %7s %7s\n' "$name" "$lo" "$mid" "$hi"
done
awk -v r="${median[report]}" -v w="${median[watch]}" -v t="${median[tcpdump]}" 'BEGIN {
  printf "medians: report/watch %.2f (target at most 1.50), report/tcpdump %.2f (target below 1)\n", r / w, r / t }'

peak() {  # peak resident KiB of a command
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1
  cat "$work/peak"
}
echo "-- peak memory (KiB)"
printf '%-12s %12s %12s\n' command file bound
printf '%-12s %12s %12s\n' watch "$(peak "$cli" watch --read "$file")" "$(peak "$cli" watch --read "$work/bound.pcap")"
printf '%-12s %12s %12s\n' report "$(peak "$cli" report --read "$file")" "$(peak "$cli" report --read "$work/bound.pcap")"

echo "-- per datagram (evidence_bench)"
taskset -c "$core" "$bench" "$file" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E '^(Benchmark|BM_.*_median)'

echo "-- report --read beside tcpdump's filter pass, one datagram a source ($rounds runs each in turn; seconds)"
printf '%-10s %-6s %8s %8s %7s %10s\n' sources cores report tcpdump ratio 'peak KiB'
for n in $sources; do
  capture=$work/many-$n.pcap
  [[ $n == 3200000 ]] && capture=$work/bound.pcap || many "$n" "$capture"
  cat "$capture" >/dev/null
  for pin in one all; do
    declare -A spent=()
    for _ in $(seq "$rounds"); do
      for name in report tcpdump; do
        command=("$cli" report --read "$capture")
        [[ $name == tcpdump ]] && command=(tcpdump -nn -r "$capture" -w /dev/null "$filter")
        [[ $pin == one ]] && command=(taskset -c "$core" "${command[@]}")
        start=$(date +%s%N)
        "${command[@]}" >/dev/null 2>&1
        spent[$name]+="$(( ($(date +%s%N) - start) / 1000000 )) "
      done
    done
    mid() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1000 }'; }
    r=$(mid "${spent[report]}")
    t=$(mid "${spent[tcpdump]}")
    printf '%-10s %-6s %8s %8s %7s %10s\n' "$n" "$pin" "$r" "$t" "$(awk -v r="$r" -v t="$t" 'BEGIN { printf "%.2f", r / t }')" \
      "$(peak "$cli" report --read "$capture")"
    unset spent
  done
  [[ $capture == "$work/bound.pcap" ]] || rm -f "$capture"
done
