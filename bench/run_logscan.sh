#!/usr/bin/env bash
# The access-log scan side by side with what a user would otherwise run, on one generated combined log
# of about 1 GB in a temporary directory: wc -l (reading the file at all), the awk and sort pipeline
# that computes the same result, and GoAccess. Prints wall times (best of several runs for the quick
# ones), ratios, peak memory, and whether the scan's result equals the pipeline's. Also the scan of the
# log piped in and of the log compressed with gzip -1. First of all the core table: scan-log beside
# wc -l pinned to the same 1, 2, 4 and all cores, on that log and on logs of other shapes
# (bench/log_shapes.py) and on the log as JSON lines, and the costs per line part by part
# (logscan_line_bench).
# usage: bench/run_logscan.sh [BUILD_DIR]       (default build-bench)
#   LINES=4200000   lines of the generated log
#   GOACCESS=0      skip GoAccess (it takes minutes)
#   GZIP=0          skip the scan of the gzip-compressed log
#   RUNS=5          runs of each pinned measurement of the core table (minimum and median printed)
#   SHAPES=0        skip the logs of other shapes (few addresses, many addresses, long browsers)
#   JSON=0          skip the core table of the log written as JSON lines (--log-format json)
#   REFERENCE_CLI=  another kelvane-cli whose scan-log output every scan here must equal byte for byte
#   CLI=            the kelvane-cli timed in the core table (default BUILD_DIR/cli/kelvane-cli)
#   CORES=          the cores the core table may pin to, as taskset lists them (say 0-4): its rows
#                   take the least busy of these, its last row all of them (default: the whole machine)
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shared=${SHARED_BENCH:-$(cd "$here/../../shared/bench" && pwd)}
scan=$build/bench/logscan_bench
cli=${CLI:-$build/cli/kelvane-cli}
lines=${LINES:-4200000}
[[ -x $scan ]] || { echo "run_logscan.sh: $scan is missing (build with -DKELVANE_BENCH=ON)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-logscan-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log=$tmp/access.log

now() { date +%s.%N; }
# Best wall time of $1 runs of the command that follows, in seconds.
best() {
  local runs=$1 best="" start end t
  shift
  for ((i = 0; i < runs; i++)); do
    start=$(now)
    "$@" >/dev/null 2>&1
    end=$(now)
    t=$(echo "$end - $start" | bc -l)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f' "$best"
}
ratio() { printf '%.1f' "$(echo "$1 / $2" | bc -l)"; }
# Peak resident memory of one run of the command, in MiB.
peak() {
  /usr/bin/time -f '%M' -o "$tmp/rss" "$@" >/dev/null 2>&1
  printf '%.0f' "$(echo "$(cat "$tmp/rss") / 1024" | bc -l)"
}

cores=$(nproc)
echo "machine: $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "generating $lines lines ..."
python3 "$shared/gen_access_log.py" "$lines" 1 "$log"
echo "log: $(stat -c %s "$log") bytes, $(wc -l <"$log") lines"
cat "$log" >/dev/null  # every tool reads it from the page cache

# allowed_cores, quiet_cores: the cores the core table may use (CORES).
source "$here/cores.sh"
table_cores=$(allowed_cores | wc -l)
all_cores=$(allowed_cores | paste -sd, -)
first_core=$(allowed_cores | head -n 1)
# Minimum and median wall time of RUNS runs of the command that follows, as "MIN MEDIAN".
min_median() {
  local runs=${RUNS:-5} start end ts=()
  for ((i = 0; i < runs; i++)); do
    start=$(now)
    "$@" >/dev/null 2>&1
    end=$(now)
    ts+=("$(echo "$end - $start" | bc -l)")
  done
  printf '%s\n' "${ts[@]}" | sort -g | awk '{ t[NR] = $1 } END { printf "%.3f %.3f", t[1], t[int((NR + 1) / 2)] }'
}
# The core table: scan-log and wc -l pinned to the same cores, alternating, at 1, 2, 4 and all cores;
# the options after the file are scan-log's.
core_table() {
  local file=$1 n cpus scan_mm wc_mm
  shift
  printf '%-6s %-14s %-18s %-18s %s\n' "cores" "taskset -c" "scan-log min/med" "wc -l min/med" "ratio (min, median)"
  for n in 1 2 4 "$table_cores"; do
    ((n <= table_cores)) || continue
    cpus=$(quiet_cores "$n")
    scan_mm=$(min_median taskset -c "$cpus" "$cli" scan-log "$@" "$file")
    wc_mm=$(min_median taskset -c "$cpus" wc -l "$file")
    read -r smin smed <<<"$scan_mm"
    read -r wmin wmed <<<"$wc_mm"
    printf '%-6s %-14s %-18s %-18s %s, %s\n' "$n" "$cpus" "$smin / $smed s" "$wmin / $wmed s" \
      "$(ratio2 "$smin" "$wmin")" "$(ratio2 "$smed" "$wmed")"
    [[ $n == "$table_cores" ]] && break
  done
  /usr/bin/time -f '%M' -o "$tmp/rss" taskset -c "$all_cores" "$cli" scan-log "$@" "$file" >/dev/null 2>&1
  echo "peak memory of scan-log on all cores: $(($(cat "$tmp/rss") / 1024)) MiB"
  if [[ -n ${REFERENCE_CLI:-} ]]; then
    taskset -c "$all_cores" "$cli" scan-log "$@" "$file" >"$tmp/new.txt" 2>"$tmp/new.err"
    taskset -c "$all_cores" "$REFERENCE_CLI" scan-log "$@" "$file" >"$tmp/ref.txt" 2>"$tmp/ref.err"
    taskset -c "$first_core" "$cli" scan-log "$@" "$file" >"$tmp/new1.txt" 2>/dev/null
    if cmp -s "$tmp/new.txt" "$tmp/ref.txt" && cmp -s "$tmp/new.err" "$tmp/ref.err" && cmp -s "$tmp/new1.txt" "$tmp/ref.txt"; then
      echo "output equals REFERENCE_CLI's byte for byte (all cores and one core)"
    else
      echo "OUTPUT DIFFERS FROM REFERENCE_CLI"
    fi
  fi
}
ratio2() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

echo
echo "scan-log beside wc -l, pinned (the targets: at most 3 times on 1 core, 2 on 2, 1.3 on all):"
core_table "$log"
if [[ ${SHAPES:-1} != 0 ]]; then
  for shape in few many long; do
    python3 "$here/log_shapes.py" "$shape" "$log" "$tmp/$shape.log"
    cat "$tmp/$shape.log" >/dev/null
    echo
    echo "shape '$shape': $(stat -c %s "$tmp/$shape.log") bytes, $("$cli" scan-log "$tmp/$shape.log" 2>&1 >/dev/null)"
    core_table "$tmp/$shape.log"
    rm -f "$tmp/$shape.log"
  done
fi
if [[ ${JSON:-1} != 0 ]]; then
  # The same requests as JSON lines, nginx's escape=json with its variables' names.
  python3 "$here/log_formats.py" "$log" "$tmp" json
  cat "$tmp/json.log" >/dev/null
  echo
  echo "JSON lines: $(stat -c %s "$tmp/json.log") bytes; scan-log --log-format json beside wc -l, pinned" \
       "(the targets: at most 3 times on 1 core, 1 on all):"
  core_table "$tmp/json.log" --log-format json
  rm -f "$tmp/json.log"
fi
if [[ -x $build/bench/logscan_line_bench ]]; then
  echo
  echo "costs per line, part by part (logscan_line_bench, one core):"
  LOG=$log taskset -c "$(quiet_cores 1)" "$build/bench/logscan_line_bench" 2>/dev/null | grep '^BM_'
fi
echo

wc_t=$(best 5 wc -l "$log")
scan_t=$(best 5 "$scan" "$log" 0 1)
scan1_t=$(best 3 "$scan" "$log" 1 1)
scan2_t=$(best 3 taskset -c 0,1 "$scan" "$log" 0 1)
if ((cores >= 8)); then scan8_t=$(best 3 taskset -c 0-7 "$scan" "$log" 0 1); fi
"$scan" "$log" 0 1 - 2>"$tmp/scan.err" | LC_ALL=C sort >"$tmp/scan.txt"
echo "scan: $(cat "$tmp/scan.err")"

start=$(now)
sh "$shared/awk_scan.sh" "$log" 1 | LC_ALL=C sort >"$tmp/awk.txt"
awk_t=$(printf '%.3f' "$(echo "$(now) - $start" | bc -l)")
if cmp -s "$tmp/scan.txt" "$tmp/awk.txt"; then same="same result lines"; else same="RESULTS DIFFER"; fi

scan_mib=$(peak "$scan" "$log" 0 1)
scan1_mib=$(peak "$scan" "$log" 1 1)
wc_mib=$(peak wc -l "$log")

printf '\n%-44s %10s %10s\n' "tool" "seconds" "vs scan"
printf '%-44s %10s %10s\n' "scan, all $cores cores" "$scan_t" "1.0"
((cores >= 8)) && printf '%-44s %10s %10s\n' "scan, 8 cores (taskset -c 0-7)" "$scan8_t" "$(ratio "$scan8_t" "$scan_t")"
printf '%-44s %10s %10s\n' "scan, 2 cores (taskset -c 0,1)" "$scan2_t" "$(ratio "$scan2_t" "$scan_t")"
printf '%-44s %10s %10s\n' "scan, one thread" "$scan1_t" "$(ratio "$scan1_t" "$scan_t")"
printf '%-44s %10s %10s\n' "wc -l" "$wc_t" "$(ratio "$wc_t" "$scan_t")"
printf '%-44s %10s %10s   (%s)\n' "awk_scan.sh (awk, sort -f -u, awk, sort)" "$awk_t" "$(ratio "$awk_t" "$scan_t")" "$same"

pipe_t=$(best 3 sh -c "cat '$log' | '$scan' /dev/stdin 0 1")
catwc_t=$(best 3 sh -c "cat '$log' | wc -l")
printf '%-44s %10s %10s   (cat | wc -l: %s s)\n' "scan of the log piped in (cat FILE |)" "$pipe_t" \
  "$(ratio "$pipe_t" "$scan_t")" "$catwc_t"

if [[ ${GZIP:-1} != 0 ]]; then
  gzip -1 -c "$log" >"$tmp/access.log.1"
  gz_t=$(best 3 "$scan" "$tmp/access.log.1" 0 1)
  printf '%-44s %10s %10s   (%s bytes)\n' "scan of the gzip -1 log, all cores" "$gz_t" "$(ratio "$gz_t" "$scan_t")" \
    "$(stat -c %s "$tmp/access.log.1")"
  rm -f "$tmp/access.log.1"
fi
if [[ ${GOACCESS:-1} != 0 ]] && command -v goaccess >/dev/null; then
  start=$(now)
  goaccess "$log" --log-format=COMBINED --no-global-config -o "$tmp/report.html" >/dev/null 2>&1
  go_t=$(printf '%.3f' "$(echo "$(now) - $start" | bc -l)")
  printf '%-44s %10s %10s\n' "goaccess --log-format=COMBINED" "$go_t" "$(ratio "$go_t" "$scan_t")"
fi

echo
echo "peak memory: scan $scan_mib MiB (all cores), $scan1_mib MiB (one thread); wc -l $wc_mib MiB"
echo "scan / wc -l on $cores cores: $(ratio "$scan_t" "$wc_t") (target at most 2.5 on 8 cores or more)"
((cores >= 8)) && echo "scan / wc -l on 8 cores: $(ratio "$scan8_t" "$wc_t")"
echo "scan / wc -l on 2 cores: $(ratio "$scan2_t" "$wc_t")"
echo "awk_scan.sh / scan: $(ratio "$awk_t" "$scan_t") (target at least 30)"
[[ -n ${go_t:-} ]] && echo "goaccess / scan: $(ratio "$go_t" "$scan_t") (target at least 150)"
echo "peak memory target: at most 256 MiB"
