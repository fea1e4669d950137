#!/usr/bin/env bash
# The capture's benchmarks, each beside tcpdump in the same run:
#   1. a capture file of PACKETS datagrams (default 10 million, from gen_pcap.py) read through the
#      layer, the classifier and the tally, against tcpdump with the equivalent filter; peak memory
#      for a tenth of the file and the whole file;
#   2. live on a veth pair between two network namespaces (root only): for each send rate, the watch
#      and tcpdump each alone on the pair: the rate the senders reached, what the kernel dropped, what
#      was captured, and the CPU time the capturing process took.
# Usage: bench/run_capture.sh [BUILD_DIR] ; PACKETS=... RATES="..." LIVE_COUNT=... to change the sizes,
# LIVE_THREADS="1 4" for the watch's capture threads (default 1).
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/capture_bench
packets=${PACKETS:-10000000}
rates=${RATES:-"100000 200000 400000 800000 1600000"}
live_count=${LIVE_COUNT:-1000000}
live_threads=${LIVE_THREADS:-1}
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

cpu_seconds() {  # user and system time of process $1 so far, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# Each capture alone on the pair, so that the sender's reach and the CPU are its own: the watch, then
# tcpdump, at each rate.
printf '%-8s %-10s %-10s %-8s %-10s %-12s\n' tool rate reached dropped captured cpu_seconds
tools=()
for threads in $live_threads; do
  if [[ $threads == 1 ]]; then tools+=(watch); else tools+=("watch$threads"); fi
done
tools+=(tcpdump)
for rate in $rates; do
  for tool in "${tools[@]}"; do
    if [[ $tool == watch* ]]; then
      threads=${tool#watch}
      ip netns exec "$ns_w" "$bench" live 198.51.100.1 "${threads:-1}" >"$work/capture.out" 2>&1 &
      ready=capturing
    else
      ip netns exec "$ns_w" tcpdump -nn -i kvw0 -w /dev/null "$filter" >"$work/capture.out" 2>&1 &
      ready="listening on"
    fi
    capture_pid=$!
    wait_for_line "$work/capture.out" "$ready"
    # One sender reaches about 100,000 datagrams a second here; more run side by side for higher rates.
    senders=$(( (rate + 79999) / 80000 )); max_senders=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
    (( senders > max_senders )) && senders=$max_senders
    sender_pids=()
    for _ in $(seq "$senders"); do
      ip netns exec "$ns_s" "$bench" send 198.51.100.1 $((rate / senders)) $((live_count / senders)) >>"$work/send.out" &
      sender_pids+=($!)
    done
    wait "${sender_pids[@]}" 2>/dev/null || true
    sent=$(awk '{ n += $2; if ($4 > s) s = $4 } END { printf "%.0f", n / s }' "$work/send.out")
    rm -f "$work/send.out"
    # The capture has seen the whole stream after a second: it takes a block at most 50 ms old.
    for _ in $(seq 100); do sleep 0.01; done
    cpu=$(cpu_seconds "$capture_pid")
    kill -INT "$capture_pid"
    wait "$capture_pid" || true
    if [[ $tool == watch* ]]; then
      dropped=$(grep -o 'pcap_dropped [0-9]*' "$work/capture.out" | cut -d' ' -f2)
      captured=$(grep -o 'suspects [0-9]*' "$work/capture.out" | cut -d' ' -f2)
    else
      dropped=$(grep -o '[0-9]* packets dropped by kernel' "$work/capture.out" | cut -d' ' -f1)
      captured=$(grep -o '[0-9]* packets captured' "$work/capture.out" | cut -d' ' -f1)
    fi
    printf '%-8s %-10s %-10s %-8s %-10s %-12s\n' "$tool" "$rate" "$sent" "$dropped" "$captured" "$cpu"
  done
done
