#!/usr/bin/env bash
# Runs one row of TESTLIST and compares its outputs with the expected ones, byte for byte.
#   run_golden.sh CLI NAME          the check (exit 0 when the outputs and the status are the expected)
#   GOLDEN_UPDATE=1 run_golden.sh CLI NAME   writes the row's expected files from this run instead
set -uo pipefail
cli=$1 name=$2
here=$(cd "$(dirname "$0")" && pwd)
row=$(awk -v n="$name" '$1 == n { print; found = 1 } END { exit !found }' "$here/TESTLIST") || {
  echo "no row '$name' in TESTLIST" >&2; exit 2; }
read -r _ want rest <<<"$row"
eval "args=($rest)"  # TESTLIST is ours: its quoting is the shell's
out=$(mktemp -d "${TMPDIR:-/tmp}/golden.$$.XXXXXX")
trap 'rm -rf "$out"' EXIT
# The tool's outputs must not depend on where or how it runs.
(cd "$here" && exec env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 TZ=UTC "$cli" "${args[@]}" \
  >"$out/stdout" 2>"$out/stderr" </dev/null)
got=$?
if [[ ${GOLDEN_UPDATE:-} == 1 ]]; then
  cp "$out/stdout" "$here/expected/$name.out"
  cp "$out/stderr" "$here/expected/$name.err"
  [[ $got == "$want" ]] || echo "$name: exit status $got, TESTLIST says $want" >&2
  exit 0
fi
status=0
if [[ $got != "$want" ]]; then echo "$name: exit status $got, expected $want"; status=1; fi
for stream in out err; do
  what=output; [[ $stream == err ]] && what=error
  if ! cmp -s "$here/expected/$name.$stream" "$out/std$stream"; then
    echo "$name: standard $what differs from expected/$name.$stream:"
    diff -u --label expected --label actual "$here/expected/$name.$stream" "$out/std$stream" | head -40
    status=1
  fi
done
exit $status
