#!/usr/bin/env bash
# The HTML report of a large capture joined with its log: the time and memory of writing it beside the
# JSON report, the page's size, and the time headless Chromium takes to open it (navigation start to
# the end of the load event, the page's script included: it runs before the load event ends).
# Usage: bench/run_report_html.sh [BUILD_DIR] [ADDRESSES]
set -euo pipefail
build=${1:-build-bench}
addresses=${2:-100000}
cli=$build/cli/kelvane-cli
here=$(cd "$(dirname "$0")" && pwd)
[[ -x $cli ]] || { echo "run_report_html.sh: $cli is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-html-XXXXXX")
trap 'rm -rf "$work"' EXIT

measure() {
  local name=$1 out=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out" 2>/dev/null
  read -r seconds kb <"$work/time"
  printf '  %-34s %7.2f s %8d KiB %8.1f MB out\n' "$name" "$seconds" "$kb" "$(($(stat -c %s "$out") / 100000))e-1"
}

# Five datagrams from each address over ten minutes; every 50th sends with two initial TTLs (a NAT);
# the log gives each address one to three browsers.
python3 - "$work/capture.pcap" "$work/access.log" "$addresses" <<'PY'
import random, struct, sys
pcap, log, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(21)
frames = []
for i in range(n):
    source = bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255])
    for k in range(5):
        ttl = (127 if k % 2 else 63) if i % 50 == 0 else (64 if i % 3 else 63)
        frames.append((random.uniform(0, 600), source, ttl))
frames.sort()
with open(pcap, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
    for t, source, ttl in frames:
        ip = bytearray(28)
        ip[0], ip[8], ip[9] = 0x45, ttl, 17
        struct.pack_into(">H", ip, 2, 28)
        ip[12:16], ip[16:20] = source, b"\xc0\x00\x02\x01"
        frame = b"\x00" * 12 + b"\x08\x00" + bytes(ip)
        ts = 1766080800 + t
        f.write(struct.pack("<IIII", int(ts), int(ts % 1 * 1e9), len(frame), len(frame)) + frame)
agents = [f"Mozilla/5.0 (X11; Linux x86_64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0" for v in range(100, 130)]
with open(log, "w") as f:
    for i in range(n):
        client = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
        for k in range(1 + i % 3):
            f.write(f'{client} - - [18/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" "{agents[(i + k) % 30]}"\n')
PY
echo "report of $addresses addresses, joined with a log of $(wc -l <"$work/access.log") lines:"
measure "kelvane-cli report (json)" "$work/report.json" "$cli" report --read "$work/capture.pcap" --log "$work/access.log"
measure "kelvane-cli report --format html" "$work/report.html" "$cli" report --format html --read "$work/capture.pcap" \
  --log "$work/access.log"
if command -v chromium >/dev/null && command -v chromedriver >/dev/null; then
  for run in 1 2 3; do
    python3 "$here/../cli/tests/report_html_browser.py" "$work/report.html" --load-only >"$work/open.json"
    python3 - "$work/open.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"  Chromium opens it: {r['load_ms'] / 1000:.2f} s to the load event's end "
      f"(DOM ready {r['dom_content_loaded_ms'] / 1000:.2f} s), {r['status']}")
PY
  done
else
  echo "  (chromium and chromium-driver are not installed: the opening time is not measured)"
fi
