#!/usr/bin/env bash
# End-to-end check of the testbed on its smallest scenario: the network is made and removed, the ground
# truth is written, the capture and the log hold traffic, and each method ran to a clean exit. The
# verdicts themselves are not checked here: they are what the testbed measures.
# Usage: testbed/e2e_test.sh KELVANE_CLI OUT_DIR      (exit 77: skipped)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$1
out=$2

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "the testbed needs root (network namespaces, live capture)"
for tool in ip nft tcpdump ping curl /usr/sbin/apache2 python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
[[ -r /usr/lib/apache2/modules/mod_mpm_event.so ]] || skip "Apache's event module is missing"

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# The run removes its network on its way out; the trap catches a run that was killed, and removes
# only that run's namespaces (named by its process), never those of a run beside this one.
rm -rf "$out"
python3 "$here/testbed.py" run --cli "$cli" --out "$out" --scenario smallest &
run=$!
own="kvbed$run"
trap 'python3 "$here/testbed.py" cleanup --prefix "$own"' EXIT
wait "$run"
status=$?
check "the run ends with status 0" test "$status" -eq 0
prefix=$(sed -n 's/^ *"prefix": "\(kvbed[0-9]*\)".*/\1/p' "$out/results.json" 2>/dev/null)
check "the run named its namespaces after its process" test "$prefix" = "$own"
check "no namespace of the run is left" bash -c "! ip netns list | grep -q '^$prefix-'"
# Apache, tinyproxy, tcpdump and the traffic drivers name the run's folder; "[w]" keeps the pattern
# from matching the checking shell's own command line.
check "no process of the run is left" bash -c "! pgrep -f -- '$out/[w]ork/|$out/[s]erver.pcap' >/dev/null"
check "the ground truth lists the server, a plain host and a NAT router" bash -c \
  "grep -qP '^198.51.100.1\tserver\t' '$out/truth.tsv' && grep -qP '\tplain\t' '$out/truth.tsv' &&
   grep -qP '\tnat\t' '$out/truth.tsv'"
check "results written" test -s "$out/results.json"
[[ -s $out/results.json ]] || { echo "$failures failed"; exit 1; }
python3 - "$out/results.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
problems = []
if r["capture"]["frames"] == 0:
    problems.append("the capture is empty")
if r["log_lines"] == 0:
    problems.append("the server's log is empty")
if r["traffic_steps"]["failed"]:
    problems.append("traffic steps failed: %s" % r["traffic_steps"])
for name in ("watch-live-10", "watch-live-3", "watch-read-10", "watch-read-3", "scan-log-2", "scan-log-3",
             "report-live", "report-read"):
    method = r["methods"].get(name)
    if method is None:
        problems.append(name + " did not run")
    elif method["exit"] != 0:
        problems.append("%s: exit %s: %s" % (name, method["exit"], method["stderr"]))
    elif name.startswith("watch") and "datagrams received: 0," in method["stderr"]:
        problems.append(name + " received nothing: " + method["stderr"])
for p in problems:
    print("FAILED: " + p)
print("ok: capture %d frames, log %d lines, every method ran" % (r["capture"]["frames"], r["log_lines"])
      if not problems else "")
sys.exit(1 if problems else 0)
PY
[[ $? -eq 0 ]] || failures=$((failures + 1))
[[ $failures -eq 0 ]] || { echo "$failures failed"; exit 1; }
