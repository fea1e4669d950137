#!/usr/bin/env bash
# kelvane-cli on flow records beside nfdump on the same records:
#   1. gen_ipfix.py writes an IPFIX file of RECORDS flow records (default 2 million) from 100,000
#      sources; nfcapd receives the same messages over UDP on loopback (paced, so that it loses none)
#      and stores them in its own file;
#   2. wall time, ROUNDS runs each (default 7), pinned to core CORE (default 3): watch --flows and
#      report --flows on the IPFIX file, nfdump -r on nfcapd's file aggregating per source (-A srcip),
#      the nearest of its work to a verdict per source, and printing every record as CSV;
#   3. UDP on loopback: watch --flows udp:... receiving the messages at RATE records a second (default
#      300,000) and as fast as one sender sends them, with the kernel's drops from its summary.
# Usage: bench/run_flows.sh [BUILD_DIR] ; RECORDS=... ROUNDS=... CORE=... RATE=... to change them.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
cli=$build/cli/kelvane-cli
records=${RECORDS:-2000000}
rounds=${ROUNDS:-7}
core=${CORE:-3}
rate=${RATE:-300000}
[[ -x $cli ]] || { echo "run_flows.sh: $cli not built (make bench)" >&2; exit 1; }
for tool in nfcapd nfdump; do
  command -v $tool >/dev/null || { echo "run_flows.sh: $tool is missing (scripts/install-deps.sh installs them)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvane-flows-bench.XXXXXX)
collector=""
cleanup() {
  [[ -n $collector ]] && kill "$collector" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
file=$work/flows.ipfix
python3 "$here/gen_ipfix.py" "$records" 100000 "$file"

# A free port on loopback, and the wait until a socket is bound to it (the kernel's table of UDP sockets).
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_bound() { local hex; hex=$(printf '%04X' "$1"); until grep -q "0100007F:$hex " /proc/net/udp; do :; done; }

port=$(free_port)
mkdir "$work/nf"
nfcapd -w "$work/nf" -b 127.0.0.1 -p "$port" -B 16777216 -t 3600 >"$work/nfcapd.log" 2>&1 &
collector=$!
wait_bound "$port"
python3 "$here/send_ipfix.py" "$file" 127.0.0.1 "$port" 400000 >/dev/null
kill -TERM "$collector"
wait "$collector" || true
collector=""
stored=$(ls "$work"/nf/nfcapd.2*)
grep -o 'Flows: [0-9]*' "$work/nfcapd.log" | sed 's/^/nfcapd stored /'
cat "$file" "$stored" >/dev/null  # every command reads from the page cache

commands=(
  "watch --flows|$cli watch --flows $file"
  "report --flows|$cli report --flows $file"
  "nfdump -A srcip|nfdump -r $stored -q -A srcip -o csv"
  "nfdump -o csv|nfdump -r $stored -q -o csv"
)
echo "records: $records; seconds per run (min / median / max of $rounds), pinned to core $core"
for entry in "${commands[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  times=()
  for ((i = 0; i < rounds; i++)); do
    start=$(date +%s.%N)
    taskset -c "$core" $command >/dev/null 2>&1
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  min=$(head -1 <<<"$sorted"); max=$(tail -1 <<<"$sorted"); median=$(sed -n "$(((rounds + 1) / 2))p" <<<"$sorted")
  printf '%-18s %8.3f %8.3f %8.3f   %.2f M records/s at the median\n' "$name" "$min" "$median" "$max" \
    "$(echo "$records / $median / 1000000" | bc -l)"
done
/usr/bin/time -f "report --flows peak: %M KiB" "$cli" report --flows "$file" >/dev/null 2>"$work/time.txt" || true
tail -1 "$work/time.txt"

# UDP: paced at the rate, and unpaced.
for pace in "$rate" 0; do
  port=$(free_port)
  "$cli" watch --flows "udp:127.0.0.1:$port" --emit counts >/dev/null 2>"$work/udp.txt" &
  receiver=$!
  wait_bound "$port"
  sent=$(python3 "$here/send_ipfix.py" "$file" 127.0.0.1 "$port" "$pace")
  kill -TERM "$receiver"
  wait "$receiver" || true
  read -r n datagrams seconds <<<"$sent"
  echo "udp, sent $n records in $datagrams datagrams in $seconds s ($(echo "$n / $seconds" | bc) records/s): $(grep -o '^flows: [0-9]*' "$work/udp.txt"), $(grep -o 'datagrams received: [0-9]*, dropped by the kernel: [0-9]*' "$work/udp.txt")"
done
