#!/usr/bin/env bash
# Partial results: scan-log --emit pairs beside the plain scan of the same logs, and merge of the
# partials of LOGS logs beside one scan over those logs. merge must print what the one scan prints;
# the script fails when it does not.
# Usage: bench/run_merge.sh [BUILD_DIR] [LOGS] [LINES_PER_LOG] [REPEATS]
#        (default 100 logs of 41,000 lines, about 10 MB each, written by ../shared/bench/gen_access_log.py)
set -euo pipefail
build=${1:-build-bench}
logs=${2:-100}
lines=${3:-41000}
repeats=${4:-3}
cli=$build/cli/kelvane-cli
here=$(cd "$(dirname "$0")" && pwd)
generator=$here/../../shared/bench/gen_access_log.py
[[ -x $cli ]] || { echo "run_merge.sh: $cli is not built" >&2; exit 1; }
[[ -f $generator ]] || { echo "run_merge.sh: $generator is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-merge-XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# The least seconds of REPEATS runs and the peak memory of the last, standard output to a file.
measure() {
  local name=$1 out=$2 best="" seconds kb
  shift 2
  for ((i = 0; i < repeats; i++)); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out" 2>/dev/null
    read -r seconds kb <"$work/time"
    if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
  done
  printf '  %-44s %7.2f s %8d KiB\n' "$name" "$best" "$kb"
  echo "$best" >"$work/$name.seconds"
}
ratio() { awk -v a="$(cat "$work/$1.seconds")" -v b="$(cat "$work/$2.seconds")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

mkdir "$work/logs" "$work/partials"
seq 1 "$logs" | xargs -P 3 -I{} python3 "$generator" "$lines" {} "$work/logs/{}.log"
mapfile -t files < <(for i in $(seq 1 "$logs"); do echo "$work/logs/$i.log"; done)
size=$(du -cm "${files[@]}" | tail -1 | cut -f1)
echo "$logs logs of $lines lines ($size MB in all):"

# One log is read in a few hundredths of a second: ten runs in a row, so that the clock resolves them.
ten=(bash -c 'for _ in 1 2 3 4 5 6 7 8 9 10; do "$@"; done' ten)
measure "scan-log, one log, 10 runs" "$work/one.txt" "${ten[@]}" "$cli" scan-log "${files[0]}"
measure "scan-log --emit pairs, one log, 10 runs" "$work/one.pairs" "${ten[@]}" "$cli" scan-log --emit pairs "${files[0]}"
measure "scan-log, all logs" "$work/all.txt" "$cli" scan-log --limit 3 "${files[@]}"
measure "scan-log --emit pairs, all logs" "$work/all.pairs" "$cli" scan-log --emit pairs "${files[@]}"

for i in "${!files[@]}"; do
  "$cli" scan-log --emit pairs --part "$i" "${files[$i]}" >"$work/partials/$i.tsv" 2>/dev/null
done
mapfile -t partials < <(for i in "${!files[@]}"; do echo "$work/partials/$i.tsv"; done)
psize=$(du -cm "${partials[@]}" | tail -1 | cut -f1)
measure "merge of the $logs partials ($psize MB)" "$work/merge.txt" "$cli" merge --limit 3 "${partials[@]}"
cmp -s "$work/merge.txt" "$work/all.txt" || { echo "run_merge.sh: merge and scan-log disagree" >&2; exit 1; }
echo "  same $(wc -l <"$work/all.txt") result lines"
echo "  --emit pairs / scan: one log $(ratio "scan-log --emit pairs, one log, 10 runs" "scan-log, one log, 10 runs")," \
     "all logs $(ratio "scan-log --emit pairs, all logs" "scan-log, all logs")"
echo "  merge / one scan: $(ratio "merge of the $logs partials ($psize MB)" "scan-log, all logs")"
