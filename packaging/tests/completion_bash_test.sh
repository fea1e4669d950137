#!/usr/bin/env bash
# The bash completion of kelvane-cli loads in a plain non-interactive bash, registers itself for
# kelvane-cli, and completes commands, each command's options (as its --help lists them), the values
# of --format, --log-format, --client-ip, --emit and --interface, and file names.
# Usage: completion_bash_test.sh COMPLETION_SCRIPT KELVANE_CLI
set -euo pipefail
script=$(realpath "$1")
cli=$2
fail() {
  echo "FAILED: $*"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/capture.pcap"
: >"$work/access.log"
mkdir "$work/logs"

# What the completion offers for the words given ('' for an empty word at the cursor), sorted, one
# a line: a fresh bash, the script sourced, COMP_WORDS and COMP_CWORD set as bash sets them.
complete_words() {
  bash --norc --noprofile -c '
    source "$1" || exit 3
    shift
    COMP_WORDS=(kelvane-cli "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _kelvane_cli kelvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$script" "$@" | sed '/^$/d' | sort
}

# The options of the section of a command's help ("scan-log  Scans...", the left column of its option
# lines "  -l, --limit N       the...", up to the next section), long ones alone or with the short
# ones, and --help (-h) that every command takes.
help_options() {
  local command=$1 with_short=$2
  "$cli" "$command" --help | awk -v command="$command" '
    $0 ~ "^" command "  " { inside = 1; next }
    /^[^ ]/ { inside = 0 }
    inside && /^  -/ { line = substr($0, 3); sub(/  .*/, "", line); print line }' |
    grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[ ,]*//' |
    { if [[ $with_short == short ]]; then cat; echo -h; else grep -- '^--'; fi
      echo --help; } | sort -u
}

complete -p kelvane-cli >/dev/null 2>&1 && fail "this bash has a completion for kelvane-cli already"
registered=$(bash --norc --noprofile -c 'source "$1" && complete -p kelvane-cli' bash "$script") ||
  fail "the script does not load in bash"
[[ $registered == "complete -F _kelvane_cli kelvane-cli" ]] || fail "registered as '$registered'"

interfaces=$(ls /sys/class/net)
# Each case: the words after kelvane-cli, as bash would split them (shell quoting), then what the
# completion must offer, one word a line; @help COMMAND [short] stands for that command's --help.
cases=(
  "sc                                  |scan-log"
  "wa                                  |watch"
  "''                                  |scan-log watch report merge serve adapters help --help --version -h -V"
  "--                                  |--help --version"
  "help w                              |watch"
  "help ''                             |scan-log watch report merge serve adapters help"
  "scan-log --                         |@help scan-log"
  "scan-log -                          |@help scan-log short"
  "watch --                            |@help watch"
  "watch -                             |@help watch short"
  "watch --no-tcp --                   |@help watch"
  "adapters --                         |--all --help"
  "merge --                            |@help merge"
  "merge -                             |@help merge short"
  "scan-log --emit ''                  |pairs"
  "watch --emit ''                     |counts"
  "report --emit ''                    |counts"
  "merge $work/a                       |$work/access.log"
  "watch --format ''                   |text tsv json"
  "scan-log --format t                 |text tsv"
  "watch --format = j                  |json"
  "watch --format=j                    |json"
  "scan-log --log-format ''            |combined vhost_combined json w3c cloudfront alb elb zeek suricata haproxy caddy traefik auto"
  "scan-log --log-format=v             |vhost_combined"
  "scan-log --client-ip ''             |connection forwarded"
  "report --format ''                  |json tsv text html"
  "watch --flow-format ''             |ipfix argus pmacct nfdump"
  "report --                           |--format --filter --local --subnet --ipv6 --ipv6-prefix --log --log-format --address-field --agent-field --client-ip --capture-index --trusted-proxies --limit --ttls --good-ttls --no-tcp --no-udp --read --interface --duration --emit --help --write --force --count --filter-file --threads --flows --flow-format"
  "watch --interface ''                |$interfaces"
  "watch -i l                          |lo"
  "watch --limit ''                    |"
  "watch -r $work/c                    |$work/capture.pcap"
  "watch --read=$work/c                |$work/capture.pcap"
  "watch --ttls $work/a                |$work/access.log"
  "report --log $work/a                |$work/access.log"
  "watch -w $work/c                    |$work/capture.pcap"
  "report -F $work/a                   |$work/access.log"
  "watch -c ''                         |"
  "scan-log $work/a                    |$work/access.log"
  "scan-log -l 2 $work/l               |$work/logs"
  "scan-log -- --                      |"
  "watch -r $work/capture.pcap ''      |"
)
for entry in "${cases[@]}"; do
  words_text=${entry%%|*}
  words_text=${words_text%"${words_text##*[! ]}"}
  want=${entry#*|}
  eval "words=($words_text)"
  # bash splits "--format=j" at "=", as COMP_WORDBREAKS has it.
  split=()
  for word in "${words[@]}"; do
    if [[ $word == --*=* ]]; then split+=("${word%%=*}" = "${word#*=}"); else split+=("$word"); fi
  done
  if [[ $want == @help* ]]; then
    read -r _ command short <<<"$want"
    want=$(help_options "$command" "${short:-long}")
  else
    want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort)
  fi
  got=$(complete_words "${split[@]}")
  [[ $got == "$want" ]] || fail "kelvane-cli $words_text<TAB> offers
$got
and not
$want"
  echo "kelvane-cli $words_text<TAB>: $(tr '\n' ' ' <<<"$got")"
done
