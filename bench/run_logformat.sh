#!/usr/bin/env bash
# The log scan with a format given, beside the default rule, on the generated log of about 1 GB
# (../shared/bench/gen_access_log.py) written three ways: as generated (combined), with each request's
# duration appended (a LogFormat ending in %D), and as JSON lines (nginx escape=json's field names).
# Then the logs known by name: the requests of a generated log of FORMAT_LINES lines written as each
# server writes them (bench/log_formats.py), each scanned by its --log-format beside the default rule
# on the combined log of the same requests. Each scan is pinned with taskset to one core, two cores and
# all the cores allowed (the least busy ones), the scan's threads as many as its cores. Then scan-log
# --follow behind a writer of 200,000 lines a second: whether it keeps up, and the CPU it takes. Prints
# best-of times of the scans (their own, without the process's start) and the ratios.
# usage: bench/run_logformat.sh [BUILD_DIR]      (default build-bench)
#   LINES=4200000   lines of the generated log
#   FORMAT_LINES=1000000  lines of the log written in each format (one at a time on disk)
#   FOLLOW_SECONDS=10  how long the writer writes
#   REFERENCE_BUILD=  another build (say of the commit before a change) whose logscan_bench is timed
#                     beside this one's, run for run on the same cores, for the logs known by name
#   CORES=          the cores the scans may be pinned to, as taskset lists them (bench/cores.sh)
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shared=${SHARED_BENCH:-$(cd "$here/../../shared/bench" && pwd)}
scan=$build/bench/logscan_bench
reference=${REFERENCE_BUILD:+$(cd "$REFERENCE_BUILD" && pwd)/bench/logscan_bench}
cli=$build/cli/kelvane-cli
lines=${LINES:-4200000}
formatLines=${FORMAT_LINES:-1000000}
seconds=${FOLLOW_SECONDS:-10}
[[ -x $scan && -x $cli ]] || { echo "run_logformat.sh: build with -DKELVANE_BENCH=ON first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-logformat-bench.XXXXXX")
trap '[[ -z ${follower:-} ]] || kill "$follower" 2>/dev/null || true; rm -rf "$tmp"' EXIT

combined='%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'
timed="$combined %D"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "generating $lines lines ..."
python3 "$shared/gen_access_log.py" "$lines" 1 "$tmp/access.log"
awk '{ print $0 " " NR % 9973 }' "$tmp/access.log" >"$tmp/timed.log"
python3 "$here/log_formats.py" "$tmp/access.log" "$tmp" json
mv "$tmp/json.log" "$tmp/access.json"
for f in access.log timed.log access.json; do echo "$f: $(stat -c %s "$tmp/$f") bytes"; cat "$tmp/$f" >/dev/null; done

source "$here/cores.sh"
# The pins: one core, two, all allowed; each with its label.
pins() {
  local all
  all=$(allowed_cores | wc -l)
  echo "1 one core"
  ((all > 2)) && echo "2 two cores"
  echo "$all all $all cores"
}
# logscan_bench's own time of the scan of FILE by FORMAT (empty: the default rule), pinned to CPUS.
timed() {
  local bench=$1 cpus=$2 file=$3 format=${4:-}
  taskset -c "$cpus" "$bench" "$file" 0 1 "" 0 ${format:+"$format"} 2>&1 >/dev/null | sed -E 's/.*, ([0-9.]+) s \(load.*/\1/'
}
smaller() { if [[ -z $1 ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }
# Best of RUNS runs of the scan of FILE by FORMAT, pinned to CPUS.
best() {
  local runs=$1 cpus=$2 b=""
  shift 2
  for ((i = 0; i < runs; i++)); do b=$(smaller "$b" "$(timed "$scan" "$cpus" "$@")"); done
  echo "$b"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
rate() { printf '%.2f' "$(echo "$(stat -c %s "$1") / $2 / 1000000000" | bc -l)"; }

pins | while read -r n label; do
  cpus=$(quiet_cores "$n")
  runs=$((n == 1 ? 3 : 5))
  base=$(best "$runs" "$cpus" "$tmp/access.log")
  named=$(best "$runs" "$cpus" "$tmp/access.log" "$combined")
  withD=$(best "$runs" "$cpus" "$tmp/timed.log" "$timed")
  json=$(best "$runs" "$cpus" "$tmp/access.json" json)
  echo "$label (taskset -c $cpus): default rule ${base} s; combined as a LogFormat ${named} s ($(ratio "$named" "$base")x);" \
       "with %D ${withD} s ($(ratio "$withD" "$base")x); JSON ${json} s ($(rate "$tmp/access.json" "$json") GB/s)"
done

# The logs known by name, one at a time on disk: the time of each beside the default rule's on the
# combined log of the same requests, run for run on the same cores (and beside REFERENCE_BUILD's), and
# per byte, since each writes them in more or fewer bytes.
python3 "$shared/gen_access_log.py" "$formatLines" 1 "$tmp/requests.log"
cat "$tmp/requests.log" >/dev/null
for name in w3c cloudfront alb elb zeek zeek-json suricata haproxy caddy traefik; do
  python3 "$here/log_formats.py" "$tmp/requests.log" "$tmp" "$name"
  cat "$tmp/$name.log" >/dev/null
  pins | while read -r n label; do
    cpus=$(quiet_cores "$n")
    runs=$((n == 1 ? 3 : 5))
    base="" t="" refBase="" refT=""
    for ((i = 0; i < runs; i++)); do
      base=$(smaller "$base" "$(timed "$scan" "$cpus" "$tmp/requests.log")")
      t=$(smaller "$t" "$(timed "$scan" "$cpus" "$tmp/$name.log" "${name%-json}")")
      if [[ -n $reference ]]; then
        refBase=$(smaller "$refBase" "$(timed "$reference" "$cpus" "$tmp/requests.log")")
        refT=$(smaller "$refT" "$(timed "$reference" "$cpus" "$tmp/$name.log" "${name%-json}")")
      fi
    done
    perByte=$(echo "($t / $(stat -c %s "$tmp/$name.log")) / ($base / $(stat -c %s "$tmp/requests.log"))" | bc -l)
    echo "$name, $label (taskset -c $cpus): ${t} s beside the default rule's ${base} s ($(ratio "$t" "$base")x;" \
         "per byte $(printf '%.2f' "$perByte")x), $(stat -c %s "$tmp/$name.log") bytes${reference:+; reference build \
${refT} s beside ${refBase} s ($(ratio "$refT" "$refBase")x)}"
  done
  rm -f "$tmp/$name.log"
done

# Follow: a writer appends 2,000 lines every 10 ms (200,000 a second) for the given seconds.
: >"$tmp/live.log"
"$cli" scan-log --follow --limit 50 "$tmp/live.log" >"$tmp/follow.out" 2>"$tmp/follow.err" &
follower=$!
sleep 0.2
python3 - "$tmp/access.log" "$tmp/live.log" "$seconds" <<'PY'
import sys, time
src, dst, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
lines = open(src, 'rb').readlines()[:200000]
batch, step = 2000, 0.01
with open(dst, 'ab', buffering=0) as out:
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        out.write(b''.join(lines[(n * batch) % len(lines):(n * batch) % len(lines) + batch]))
        n += 1
        time.sleep(max(0.0, start + n * step - time.monotonic()))
    print(f"written: {n * batch} lines in {time.monotonic() - start:.2f} s", file=sys.stderr)
PY
sleep 0.5
ticks=$(awk '{ print $14 + $15 }' "/proc/$follower/stat")
kill -INT "$follower"
wait "$follower" || true
follower=
hz=$(getconf CLK_TCK)
echo "follow: $(tail -1 "$tmp/follow.err"); CPU $(printf '%.2f' "$(echo "$ticks / $hz" | bc -l)") s" \
     "over ${seconds} s of writing ($(printf '%.0f' "$(echo "100 * $ticks / $hz / $seconds" | bc -l)")% of one core)"
