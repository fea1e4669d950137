#!/usr/bin/env bash
# Every option that `kelvane-cli --help` and each command's help name appears in kelvane-cli(1) as man
# renders it.
# Usage: man_options_test.sh KELVANE_CLI [PAGE.1]
set -euo pipefail
cli=$1
page=${2:-}
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
[[ -n $page ]] || skip "kelvane-cli(1) was not built: scdoc is missing (scripts/install-deps.sh installs it)"
command -v man >/dev/null || skip "man is missing (man-db; scripts/install-deps.sh installs it)"

usage=$("$cli" --help)
for command in scan-log watch report merge adapters help; do
  usage+=$'\n'$("$cli" help "$command")
done
# Long options anywhere; short ones where the help pairs them with a long one ("-r, --read", "-h is
# --help"), so that a word in a sentence, as "tail -F", is not taken for one.
mapfile -t options < <({
  grep -oP '(?<![\w-])--[a-z][a-z0-9-]*' <<<"$usage"
  grep -oP '(?<![\w-])-[A-Za-z](?=, --| is --)' <<<"$usage"
} | sort -u)
for anchor in --limit --read --help -h; do
  [[ " ${options[*]} " == *" $anchor "* ]] || fail "the options were not read from --help: ${options[*]}"
done

# The page as text, with the words that a line end broke (by hyphenation, or after a hyphen of their
# own) made whole again.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b |
  perl -CS -0pe 's/\x{2010}\n\s*//g; s/-\n\s*/-/g')
missing=()
for option in "${options[@]}"; do
  grep -qP -- "(?<![\\w-])\\Q$option\\E(?![\\w-])" <<<"$text" || missing+=("$option")
done
[[ ${#missing[@]} -eq 0 ]] || fail "kelvane-cli(1) does not name these options of --help: ${missing[*]}"
echo "kelvane-cli(1) names every option of --help: ${options[*]}"
