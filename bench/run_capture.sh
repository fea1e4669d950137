#!/usr/bin/env bash
# The capture's benchmarks, each beside tcpdump in the same run:
#   1. a capture file of PACKETS datagrams (default 10 million, from gen_pcap.py) read through the
#      layer, the classifier and the tally, against tcpdump with the equivalent filter; peak memory
#      for a tenth of the file and the whole file;
#   2. live on a veth pair between two network namespaces (root only): for each send rate, what the
#      watch and tcpdump each dropped (libpcap's statistics).
# Usage: bench/run_capture.sh [BUILD_DIR] ; PACKETS=... RATES="..." LIVE_COUNT=... to change the sizes.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/capture_bench
packets=${PACKETS:-10000000}
rates=${RATES:-"100000 200000 400000 800000 1600000"}
live_count=${LIVE_COUNT:-1000000}
filter='ip and (tcp or udp) and not ip[8]=64 and not ip[8]=128'
[[ -x $bench ]] || { echo "run_capture.sh: $bench not built (make bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvane-capture-bench.XXXXXX)
ns_w=kvbench$$w
ns_s=kvbench$$s
cleanup() {
  ip netns del "$ns_w" 2>/dev/null || true
  ip netns del "$ns_s" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

timed() {  # prints "seconds peak_kb" of a command, its output discarded
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}

echo "-- capture file: $packets datagrams"
python3 "$here/../../shared/bench/gen_pcap.py" "$packets" 1 "$work/full.pcap" 2>/dev/null ||
  python3 /work/shared/bench/gen_pcap.py "$packets" 1 "$work/full.pcap"
python3 /work/shared/bench/gen_pcap.py $((packets / 10)) 1 "$work/tenth.pcap"
cat "$work/full.pcap" "$work/tenth.pcap" >/dev/null  # both tools read from the page cache
"$bench" file "$work/full.pcap"
read -r w_s w_kb < <(timed "$bench" file "$work/full.pcap")
read -r t_s t_kb < <(timed tcpdump -nn -r "$work/full.pcap" -w /dev/null "$filter")
read -r _ w10_kb < <(timed "$bench" file "$work/tenth.pcap")
printf '%-10s %8s %10s\n' tool seconds peak_KB
printf '%-10s %8s %10s\n' watch "$w_s" "$w_kb" tcpdump "$t_s" "$t_kb"
awk -v w="$w_s" -v t="$t_s" 'BEGIN { printf "watch/tcpdump time ratio %.2f (target at most 0.50)\n", w / t }'
echo "watch peak memory: ${w10_kb} KB for a tenth of the file, ${w_kb} KB for all of it"

if [[ $(id -u) -ne 0 ]]; then
  echo "-- live: skipped (needs root for network namespaces)"
  exit 0
fi
echo "-- live on a veth pair: $live_count UDP datagrams per rate"
ip netns add "$ns_w"
ip netns add "$ns_s"
ip -n "$ns_w" link add kvw0 type veth peer name kvs0 netns "$ns_s"
ip -n "$ns_w" addr add 198.51.100.1/24 dev kvw0
ip -n "$ns_s" addr add 198.51.100.2/24 dev kvs0
ip -n "$ns_w" link set kvw0 up
ip -n "$ns_s" link set kvs0 up
# Resolve the neighbour once, so that the first datagrams do not wait for ARP.
ip -n "$ns_s" neigh replace 198.51.100.1 lladdr "$(ip -n "$ns_w" -o link show kvw0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)" dev kvs0

wait_for_line() {  # file pattern: waits up to 10 s for a line in file
  for _ in $(seq 1000); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  return 1
}

printf '%-10s %-10s %-11s %-13s %-14s %-16s\n' rate sent_rate watch_drop tcpdump_drop watch_counted tcpdump_captured
for rate in $rates; do
  ip netns exec "$ns_w" "$bench" live 198.51.100.1 >"$work/watch.out" 2>&1 &
  watch_pid=$!
  wait_for_line "$work/watch.out" capturing
  ip netns exec "$ns_w" tcpdump -nn -i kvw0 -w /dev/null "$filter" 2>"$work/tcpdump.err" &
  tcpdump_pid=$!
  wait_for_line "$work/tcpdump.err" "listening on"
  # One sender reaches about 100,000 datagrams a second here; more run side by side for higher rates.
  senders=$(( (rate + 79999) / 80000 )); max_senders=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
  (( senders > max_senders )) && senders=$max_senders
  for _ in $(seq "$senders"); do
    ip netns exec "$ns_s" "$bench" send 198.51.100.1 $((rate / senders)) $((live_count / senders)) >>"$work/send.out" &
  done
  wait $(jobs -p | grep -vx -e "$watch_pid" -e "$tcpdump_pid") 2>/dev/null || true
  sent=$(awk '{ n += $2; if ($4 > s) s = $4 } END { printf "%.0f", n / s }' "$work/send.out")
  rm -f "$work/send.out"
  # Both have seen the whole stream once the watch has counted every datagram, or after 5 s.
  for _ in $(seq 500); do sleep 0.01; done
  kill -INT "$watch_pid" "$tcpdump_pid"
  wait "$watch_pid" "$tcpdump_pid" || true
  w_drop=$(grep -o 'pcap_dropped [0-9]*' "$work/watch.out" | cut -d' ' -f2)
  w_seen=$(grep -o 'suspects [0-9]*' "$work/watch.out" | cut -d' ' -f2)
  t_drop=$(grep -o '[0-9]* packets dropped by kernel' "$work/tcpdump.err" | cut -d' ' -f1)
  t_seen=$(grep -o '[0-9]* packets captured' "$work/tcpdump.err" | cut -d' ' -f1)
  printf '%-10s %-10s %-11s %-13s %-14s %-16s\n' "$rate" "$sent" "$w_drop" "$t_drop" "$w_seen" "$t_seen"
done
