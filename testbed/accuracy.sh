#!/usr/bin/env bash
# Runs the testbed on each seed, scores the runs and rewrites docs/accuracy.md.
# Usage: testbed/accuracy.sh KELVANE_CLI OUT_DIR [SEED...]   (seeds 1 2 3 unless given; 1 is the default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cli=$1
out=$2
shift 2
seeds=("$@")
[[ ${#seeds[@]} -gt 0 ]] || seeds=(1 2 3)

if [[ $(id -u) -ne 0 ]]; then
  echo "accuracy: skipped, the testbed needs root (network namespaces, live capture); docs/accuracy.md is unchanged" >&2
  exit 0
fi
missing=()
for tool in ip nft tcpdump tinyproxy ping curl /usr/sbin/apache2 p0f; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "accuracy: missing ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

# Each run removes its own network on its way out. Whatever way this script ends, the namespaces of the
# run it started last are removed too, by that run's prefix (its process number): never those of a run
# beside this one.
run=
trap '[[ -n $run ]] && python3 "$here/testbed.py" cleanup --prefix "kvbed$run"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

rm -rf "$out"
mkdir -p "$out"
runs=()
for seed in "${seeds[@]}"; do
  python3 "$here/testbed.py" run --cli "$cli" --out "$out/seed-$seed" --seed "$seed" &
  run=$!
  wait "$run"
  runs+=("$out/seed-$seed")
done
python3 "$here/score.py" --out "$root/docs/accuracy.md" --notes "$here/accuracy-notes.md" \
  --command "make accuracy" "${runs[@]}"
echo "accuracy: docs/accuracy.md rewritten from seeds ${seeds[*]}" >&2
