#!/usr/bin/env bash
# The log scan with a format given, beside the default rule, on the generated log of about 1 GB
# (../shared/bench/gen_access_log.py) written three ways: as generated (combined), with each request's
# duration appended (a LogFormat ending in %D), and as JSON lines (nginx escape=json's field names).
# Then the logs known by name: the requests of a generated log of FORMAT_LINES lines written as each
# server writes them (bench/log_formats.py), each scanned by its --log-format beside the default rule
# on the combined log of the same requests. Then scan-log --follow behind a writer of 200,000 lines a
# second: whether it keeps up, and the CPU it takes. Prints best-of wall times and the ratios.
# usage: bench/run_logformat.sh [BUILD_DIR]      (default build-bench)
#   LINES=4200000   lines of the generated log
#   FORMAT_LINES=1000000  lines of the log written in each format (one at a time on disk)
#   FOLLOW_SECONDS=10  how long the writer writes
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shared=${SHARED_BENCH:-$(cd "$here/../../shared/bench" && pwd)}
scan=$build/bench/logscan_bench
cli=$build/cli/kelvane-cli
lines=${LINES:-4200000}
formatLines=${FORMAT_LINES:-1000000}
seconds=${FOLLOW_SECONDS:-10}
[[ -x $scan && -x $cli ]] || { echo "run_logformat.sh: build with -DKELVANE_BENCH=ON first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-logformat-bench.XXXXXX")
trap 'kill "${follower:-0}" 2>/dev/null || true; rm -rf "$tmp"' EXIT

combined='%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'
timed="$combined %D"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "generating $lines lines ..."
python3 "$shared/gen_access_log.py" "$lines" 1 "$tmp/access.log"
awk '{ print $0 " " NR % 9973 }' "$tmp/access.log" >"$tmp/timed.log"
python3 - "$tmp/access.log" "$tmp/access.json" <<'PY'
import json, re, sys
field = r'"((?:[^"\\]|\\.)*)"'
line = re.compile(r'^(\S+) \S+ \S+ \[([^\]]*)\] ' + field + r' (\S+) (\S+) ' + field + ' ' + field + '$')
def plain(s): return s.replace('\\"', '"').replace('\\\\', '\\')
with open(sys.argv[2], 'w') as out:
    for text in open(sys.argv[1], encoding='latin-1'):
        m = line.match(text.rstrip('\n'))
        out.write(json.dumps({"time": m[2], "remote_addr": m[1], "request": plain(m[3]), "status": int(m[4]),
                              "body_bytes_sent": m[5], "http_referer": plain(m[6]),
                              "http_user_agent": plain(m[7])}, separators=(',', ':')) + '\n')
PY
for f in access.log timed.log access.json; do echo "$f: $(stat -c %s "$tmp/$f") bytes"; cat "$tmp/$f" >/dev/null; done

# Best of runs of logscan_bench: its own time of the scan, in seconds.
best() {
  local runs=$1 b="" t
  shift
  for ((i = 0; i < runs; i++)); do
    t=$("$scan" "$@" 2>&1 >/dev/null | sed -E 's/.*, ([0-9.]+) s \(load.*/\1/')
    if [[ -z $b ]] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  echo "$b"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
rate() { printf '%.2f' "$(echo "$(stat -c %s "$1") / $2 / 1000000000" | bc -l)"; }

for threads in 0 1; do
  runs=$([[ $threads == 0 ]] && echo 7 || echo 3)
  base=$(best "$runs" "$tmp/access.log" "$threads" 1)
  named=$(best "$runs" "$tmp/access.log" "$threads" 1 "" 0 "$combined")
  withD=$(best "$runs" "$tmp/timed.log" "$threads" 1 "" 0 "$timed")
  json=$(best "$runs" "$tmp/access.json" "$threads" 1 "" 0 json)
  label=$([[ $threads == 0 ]] && echo "all cores" || echo "one thread")
  echo "$label: default rule ${base} s; combined as a LogFormat ${named} s ($(ratio "$named" "$base")x);" \
       "with %D ${withD} s ($(ratio "$withD" "$base")x); JSON ${json} s ($(rate "$tmp/access.json" "$json") GB/s)"
done

# The logs known by name, one at a time on disk: the time of each beside the default rule's on the
# combined log of the same requests, and per byte, since each writes them in more or fewer bytes.
python3 "$shared/gen_access_log.py" "$formatLines" 1 "$tmp/requests.log"
cat "$tmp/requests.log" >/dev/null
for name in w3c cloudfront alb elb zeek zeek-json suricata haproxy caddy traefik; do
  python3 "$here/log_formats.py" "$tmp/requests.log" "$tmp" "$name"
  cat "$tmp/$name.log" >/dev/null
  for threads in 0 1; do
    runs=$([[ $threads == 0 ]] && echo 7 || echo 3)
    base=$(best "$runs" "$tmp/requests.log" "$threads" 1)
    t=$(best "$runs" "$tmp/$name.log" "$threads" 1 "" 0 "${name%-json}")
    perByte=$(echo "($t / $(stat -c %s "$tmp/$name.log")) / ($base / $(stat -c %s "$tmp/requests.log"))" | bc -l)
    label=$([[ $threads == 0 ]] && echo "all cores" || echo "one thread")
    echo "$name, $label: ${t} s beside the default rule's ${base} s ($(ratio "$t" "$base")x; per byte" \
         "$(printf '%.2f' "$perByte")x), $(stat -c %s "$tmp/$name.log") bytes"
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
