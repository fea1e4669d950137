#!/usr/bin/env bash
# IPv6 in the watch: kelvane-cli watch on one mixed capture file (half IPv4, half IPv6, some of the
# IPv6 datagrams behind a hop-by-hop header), once as before (IPv6 only counted) and once with --ipv6,
# which classifies and tallies the IPv6 half too. The target: --ipv6 takes at most 1.2 times as long.
# Both runs must list the same IPv4 addresses; the script fails when they do not.
# Usage: bench/run_ipv6.sh [BUILD_DIR] [DATAGRAMS]        (best of RUNS runs each, default 5)
set -euo pipefail
build=${1:-build-bench}
datagrams=${2:-4000000}
runs=${RUNS:-5}
cli=$build/cli/kelvane-cli
[[ -x $cli ]] || { echo "run_ipv6.sh: $cli is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-ipv6-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 2,000 IPv4 and 2,000 IPv6 sources; a tenth of each forward (TTL or hop limit 63 or 127), the rest
# send 64 or 128; TCP and UDP, with a few ICMP. Ethernet, snapshot length 96, as a capture of headers.
python3 - "$work/mixed.pcap" "$datagrams" <<'PY'
import random, struct, sys
path, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(16)
frames = []
for k in range(2000):
    hop = rng.choice((63, 127)) if k % 10 == 0 else rng.choice((64, 128))
    protocol = rng.choice((6, 6, 17, 1))
    v4 = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 80, k, 0x4000, hop, protocol, 0,
                     bytes((10, 1 + k // 250, k % 250, 7)), bytes((198, 51, 100, 1)))
    frames.append(b"\0" * 12 + b"\x08\x00" + v4 + bytes(60))
    next6 = {6: 6, 17: 17, 1: 58}[protocol]
    source = bytes.fromhex("20010db8000000%02x" % (k % 200)) + struct.pack("!Q", k + 1)
    destination = bytes.fromhex("20010db8ffff0000") + struct.pack("!Q", 1)
    if k % 4 == 0:  # a hop-by-hop header in front
        v6 = struct.pack("!IHBB", 0x60000000, 48, 0, hop) + source + destination + bytes((next6, 0, 1, 4, 0, 0, 0, 0))
    else:
        v6 = struct.pack("!IHBB", 0x60000000, 40, next6, hop) + source + destination
    frames.append(b"\0" * 12 + b"\x86\xdd" + v6 + bytes(40))
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 96, 1))
    out = []
    for i in range(n):
        frame = frames[rng.randrange(len(frames))][:96]
        out.append(struct.pack("<IIII", 1766000000 + i // 100000, (i % 100000) * 10, len(frame), len(frame) + 20))
        out.append(frame)
        if len(out) >= 200000:
            f.write(b"".join(out))
            out = []
    f.write(b"".join(out))
PY
cat "$work/mixed.pcap" >/dev/null  # from the page cache for both

best() {  # best wall time of runs runs, in seconds
  local best=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e" -o "$work/time" "$@" >"$work/out" 2>"$work/err"
    local t
    t=$(cat "$work/time")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

size=$(du -m "$work/mixed.pcap" | cut -f1)
echo "watch --read on $datagrams datagrams ($size MB), half IPv6; best of $runs runs:"
plain=$(best "$cli" watch --read "$work/mixed.pcap")
cp "$work/out" "$work/plain.txt"
tail -n 1 "$work/err" | sed 's/^/  without --ipv6: /'
ipv6=$(best "$cli" watch --ipv6 --read "$work/mixed.pcap")
cp "$work/out" "$work/ipv6.txt"
tail -n 1 "$work/err" | sed 's/^/  with --ipv6:    /'
printf '  %-16s %6.2f s\n' "without --ipv6" "$plain" "with --ipv6" "$ipv6"
if ! cmp -s <(grep -v : "$work/ipv6.txt") "$work/plain.txt"; then
  echo "run_ipv6.sh: the IPv4 addresses listed differ with --ipv6" >&2
  exit 1
fi
awk -v a="$ipv6" -v b="$plain" 'BEGIN { printf "  --ipv6 / IPv4-only time ratio %.2f (target at most 1.20)\n", a / b }'
