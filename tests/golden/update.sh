#!/usr/bin/env bash
# Writes every expected output of TESTLIST anew from the tool CLI, and the partials the merge rows read.
# Use it only for a change of output that is meant, and read the diff before committing it.
#   tests/golden/update.sh build-test/cli/kelvane-cli
set -euo pipefail
cli=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/partials" "$here/expected"
(
  cd "$here"
  "$cli" scan-log --emit pairs access.log >partials/pairs-access.tsv
  "$cli" scan-log --emit pairs --part 1 odd.log >partials/pairs-odd.tsv
  "$cli" watch --read nat.pcap --emit counts >partials/counts-nat.tsv 2>/dev/null
  "$cli" watch --read lan.pcap --emit counts >partials/counts-lan.tsv 2>/dev/null
)
awk '!/^#/ && NF { print $1 }' "$here/TESTLIST" | while read -r name; do
  GOLDEN_UPDATE=1 "$here/run_golden.sh" "$cli" "$name"
done
