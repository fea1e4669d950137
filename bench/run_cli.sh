#!/usr/bin/env bash
# Times kelvane-cli against the tools a user would otherwise pick, on inputs this script writes:
# awk and sort on an access log, tcpdump (with awk and sort) on a capture file. Both sides must
# print the same result lines; the script fails when they do not.
# Usage: bench/run_cli.sh [BUILD_DIR] [LOG_LINES] [CAPTURE_DATAGRAMS]
set -euo pipefail
build=${1:-build-bench}
lines=${2:-2000000}
datagrams=${3:-2000000}
cli=$build/cli/kelvane-cli
[[ -x $cli ]] || { echo "run_cli.sh: $cli is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-cli-XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# Seconds and peak memory of one command, its standard output to a file.
measure() {
  local name=$1 out=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out" 2>/dev/null
  read -r seconds kb <"$work/time"
  printf '  %-26s %7.2f s %8d KiB\n' "$name" "$seconds" "$kb"
}

python3 - "$work/access.log" "$lines" <<'PY'
import random, sys
path, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
agents = [f"Mozilla/5.0 (X11; Linux x86_64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0" for v in range(100, 130)]
with open(path, "w") as f:
    for i in range(n):
        a = random.randrange(60000)
        client = f"10.{a >> 16}.{(a >> 8) & 255}.{a & 255}"
        agent = agents[random.randrange(len(agents)) if a % 10 == 0 else a % 3]
        f.write(f'{client} - - [18/Dec/2026:10:{i // 60 % 60:02d}:{i % 60:02d} +0000] "GET /page/{i % 977} HTTP/1.1" '
                f'200 {i % 5000} "http://example.com/" "{agent}"\n')
PY
size=$(du -m "$work/access.log" | cut -f1)
echo "scan-log, $lines lines ($size MB), limit 3:"
measure "kelvane-cli scan-log" "$work/cli.txt" "$cli" scan-log --limit 3 "$work/access.log"
# The same scan: client and User-Agent per line, distinct pairs (letter case ignored, as the
# scan's collation does for ASCII), browsers per client, text order of the pairs.
measure "awk | sort -u | awk" "$work/awk.txt" sh -c '
  awk -F"\"" "{ split(\$1, h, \" \"); print h[1] \"=\" \$(NF-1) }" "$1" | sort -f -u -t= -k1,1 -k2 |
  awk -F= "{ if (\$1 != last) { if (n >= 3) print last \" - \" n; last = \$1; n = 0 } n++ }
           END { if (n >= 3) print last \" - \" n }"' sh "$work/access.log"
# The collation orders "." before digits as C does, so both lists compare as sets of lines.
if ! cmp -s <(sort "$work/cli.txt") <(sort "$work/awk.txt"); then
  echo "run_cli.sh: scan-log and awk disagree" >&2
  exit 1
fi
echo "  same $(wc -l <"$work/cli.txt") result lines"

python3 - "$work/capture.pcap" "$datagrams" <<'PY'
import random, struct, sys
path, n = sys.argv[1], int(sys.argv[2])
random.seed(11)
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    frame_eth = bytes(12) + b"\x08\x00"
    for i in range(n):
        a = random.randrange(40000)
        ttl = 64 if a % 4 else random.choice((63, 127, 100))
        proto = 6 if a % 2 else 17
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, i & 0xFFFF, 0, ttl, proto, 0,
                         bytes((10, a >> 16, (a >> 8) & 255, a & 255)), bytes((198, 51, 100, 1))) + bytes(20)
        data = frame_eth + ip
        t = i * 20  # microseconds: 50,000 datagrams a second
        f.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(data), len(data)) + data)
PY
size=$(du -m "$work/capture.pcap" | cut -f1)
echo "watch --read, $datagrams datagrams ($size MB), limit 10:"
measure "kelvane-cli watch --read" "$work/cli.txt" "$cli" watch --limit 10 --read "$work/capture.pcap"
# tcpdump's filter picks the suspect datagrams; counting per source gives the addresses listed at
# the end (the reviews only change the order in which they are printed).
measure "tcpdump | awk | sort" "$work/tcpdump.txt" sh -c '
  tcpdump -n -q -t -r "$1" "ip and (tcp or udp) and ip[8] != 64 and ip[8] != 128" 2>/dev/null |
  awk "{ split(\$2, a, \".\"); c[a[1] \".\" a[2] \".\" a[3] \".\" a[4]]++ } END { for (k in c) if (c[k] > 10) print k }" |
  sort' sh "$work/capture.pcap"
measure "tcpdump -w /dev/null" /dev/null tcpdump -n -r "$work/capture.pcap" -w /dev/null \
  "ip and (tcp or udp) and ip[8] != 64 and ip[8] != 128"
if ! cmp -s <(sort "$work/cli.txt") <(sort "$work/tcpdump.txt"); then
  echo "run_cli.sh: watch and tcpdump disagree" >&2
  exit 1
fi
echo "  same $(wc -l <"$work/cli.txt") addresses"
