#!/usr/bin/env zsh
# The zsh completion of kelvane-cli loads: compinit takes it from fpath for kelvane-cli, and its
# function parses. Then, in an interactive zsh on a pseudo-terminal, <TAB> completes a command, an
# option's values and a file, and lists a command's options.
# Usage: zsh -f completion_zsh_test.zsh COMPLETION_DIR
emulate -L zsh
setopt err_return no_unset pipe_fail extended_glob

dir=${1:A}
work=$(mktemp -d)
trap 'rm -rf $work' EXIT
fail() { print -r -- "FAILED: $*"; exit 1 }

[[ -r $dir/_kelvane-cli ]] || fail "no _kelvane-cli in $dir"
zsh -n $dir/_kelvane-cli || fail "_kelvane-cli does not parse"
loaded=$(zsh -fc "fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -d ${(q)work}/dump
  print -r -- \$_comps[kelvane-cli]; autoload +X _kelvane-cli && print -r -- loaded") ||
  fail "compinit with $dir on fpath fails"
[[ $loaded == $'_kelvane-cli\nloaded' ]] || fail "compinit gives '$loaded', not _kelvane-cli, loaded"
print "compinit takes _kelvane-cli for kelvane-cli"

zmodload zsh/zpty || { print "SKIPPED: zsh has no zsh/zpty module"; exit 77 }
: >$work/capture.pcap
# The line as <TAB> leaves it goes to a file through a widget bound to ^X^D; what zsh lists goes to
# the terminal, read back with its escape sequences taken out.
zpty z zsh -f -i
zpty -w z "PS1='> '; unsetopt beep; fpath=(${(q)dir} \$fpath); autoload -U compinit
  compinit -u -d ${(q)work}/dump; zstyle ':completion:*' list-grouped false
  dump-buffer() { print -r -- \$BUFFER >${(q)work}/buffer; BUFFER=; zle -R; print -n DONE }
  zle -N dump-buffer; bindkey '^X^D' dump-buffer; print READY"
zpty -r -m z _ '*READY*'

# Types the words and a <TAB>, then dumps the line; sets $buffer to it and $listing to what zsh shows.
complete_line() {
  local chunk out=""
  rm -f $work/buffer
  # zle reads the keys in turn, so the line is dumped once <TAB> has done its work.
  zpty -w -n z "$1"$'\t\C-x\C-d'
  local deadline=$(( SECONDS + 10 ))
  while [[ ! -s $work/buffer || $out != *DONE* ]] && (( SECONDS < deadline )); do
    zpty -r -t z chunk && out+=$chunk || sleep 0.1
  done
  [[ -s $work/buffer ]] || fail "no line from zsh after '$1<TAB>'"
  buffer=$(<$work/buffer)
  listing=${out//$'\e'\[[0-9;?]#[A-Za-z]/}
}

interfaces=(/sys/class/net/*(N:t))
# Each case: the line typed, then the line <TAB> must leave, or "~ WORD..." for words the listing
# must show, or "!~ WORD..." for words it must not.
cases=(
  "kelvane-cli sc"                        "kelvane-cli scan-log "
  "kelvane-cli wa"                        "kelvane-cli watch "
  "kelvane-cli help ad"                   "kelvane-cli help adapters "
  "kelvane-cli watch --format t"          "kelvane-cli watch --format t"
  "kelvane-cli watch --format j"          "kelvane-cli watch --format json "
  "kelvane-cli scan-log --log-format v"   "kelvane-cli scan-log --log-format vhost_combined "
  "kelvane-cli scan-log --client-ip f"    "kelvane-cli scan-log --client-ip forwarded "
  "kelvane-cli report --format j"         "kelvane-cli report --format json "
  "kelvane-cli watch -i l"                "kelvane-cli watch -i lo "
  "kelvane-cli watch -r $work/cap"        "kelvane-cli watch -r $work/capture.pcap "
  "kelvane-cli scan-log $work/cap"        "kelvane-cli scan-log $work/capture.pcap "
  "kelvane-cli "                          "~ scan-log watch report merge adapters help"
  "kelvane-cli merge --"                  "~ --limit --format --agents --help"
  "kelvane-cli adapters --"               "~ --all --help"
  "kelvane-cli watch --"                  "~ --limit --ttls --good-ttls --no-tcp --no-udp --format --read --interface --address --duration --help"
  "kelvane-cli scan-log --"               "~ --limit --format --agents --threads --log-format --address-field --agent-field --client-ip --trusted-proxies --follow --help"
  "kelvane-cli report --"                 "~ --format --filter --local --log --log-format --limit --ttls --good-ttls --no-tcp --no-udp --read --interface --duration"
  "kelvane-cli watch --interface "        "~ $interfaces"
  "kelvane-cli report --"                 "~ --write --force --count --filter-file"
  "kelvane-cli watch --"                  "!~ --agents --follow --log-format --log"
  "kelvane-cli scan-log --"               "!~ --read --interface --ttls"
)
for typed want in $cases; do
  complete_line $typed
  if [[ $want == "!~ "* ]]; then
    for word in ${=want#\!\~ }; do
      [[ $listing != (*[[:space:]]|)$word([[:space:]]*|) ]] ||
        fail "'$typed<TAB>' lists $word:"$'\n'$listing
    done
    print -r -- "$typed<TAB> does not list ${want#\!\~ }"
  elif [[ $want == "~ "* ]]; then
    for word in ${=want#\~ }; do
      [[ $listing == (*[[:space:]]|)$word([[:space:]]*|) ]] ||
        fail "'$typed<TAB>' does not list $word:"$'\n'$listing
    done
    print -r -- "$typed<TAB> lists ${want#\~ }"
  else
    [[ $buffer == $want ]] || fail "'$typed<TAB>' gives '$buffer', not '$want'"
    print -r -- "$typed<TAB> gives '$buffer'"
  fi
done
zpty -d z
