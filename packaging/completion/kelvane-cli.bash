# bash completion for kelvane-cli: its commands, each command's options, and the values of the options
# that take one of a known set (formats, log formats, interfaces) or a file. Installed as
# share/bash-completion/completions/kelvane-cli, which bash-completion loads on the first <TAB> after
# the name; it needs nothing of bash-completion's own.

_kelvane_cli_commands="scan-log watch report merge serve adapters help"

# The options of a command, long and short, as `kelvane-cli COMMAND --help` names them.
_kelvane_cli_options() {
  case $1 in
    scan-log)
      echo "--limit -l --format --agents --threads --log-format --address-field --agent-field" \
           "--capture-index --client-ip --trusted-proxies --follow --emit --part --part-per-input --help -h" ;;
    watch)
      echo "--limit -l --ttls --good-ttls --no-tcp --no-udp --format --read -r --interface -i" \
           "--address --duration --filter --local --subnet --ipv6 --ipv6-prefix --emit --emit-every --help -h" \
           "--write -w --force --count -c --filter-file -F --threads --flows --flow-format" ;;
    # report takes most of watch's options and its own; keep this line with its usage.
    report)
      echo "--format --filter --local --subnet --ipv6 --ipv6-prefix --log --log-format --address-field --agent-field --client-ip" \
           "--capture-index" \
           "--trusted-proxies --limit -l --ttls --good-ttls --no-tcp --no-udp --read -r" \
           "--interface -i --duration --emit --help -h --write -w --force --count -c --filter-file -F --threads" \
           "--flows --flow-format" ;;
    merge)
      echo "--limit -l --format --agents --help -h" ;;
    serve)
      echo "--interface -i --read -r --log --log-format --address-field --agent-field --client-ip" \
           "--trusted-proxies --events --metrics --window --emit-dir --emit-every --filter --subnet" \
           "--limit -l --ttls --good-ttls --no-tcp --no-udp --help -h --flows" ;;
    adapters)
      echo "--all --help -h" ;;
  esac
}

# Options that take a value: the next word (or the part after "=") is that value, not an option.
_kelvane_cli_takes_value() {
  case $1 in
    --limit | -l | --format | --threads | --log-format | --address-field | --agent-field | --client-ip | --capture-index | \
      --trusted-proxies | --ttls | --good-ttls | --read | -r | --interface | -i | --address | --duration | \
      --filter | --subnet | --log | --ipv6-prefix | --emit | --part | --part-per-input | --emit-every | --write | -w | --count | -c | \
      --filter-file | -F | --flows | --flow-format | --events | --metrics | --window | --emit-dir) return 0 ;;
  esac
  return 1
}

_kelvane_cli_files() {
  compopt -o filenames 2>/dev/null  # a directory gets its slash; fails harmlessly outside completion
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
}

# The value of option $2 of command $1, beginning with $3.
_kelvane_cli_value() {
  local command=$1 option=$2 cur=$3 words=""
  case $option in
    --format)
      if [[ $command == report ]]; then words="json tsv text html"; else words="text tsv json"; fi ;;
    --log-format) words="combined vhost_combined json w3c cloudfront alb elb zeek suricata haproxy caddy traefik auto" ;;
    --client-ip) words="connection forwarded" ;;
    --emit)
      if [[ $command == scan-log ]]; then words="pairs"; else words="counts"; fi ;;  # watch, report
    --interface | -i)
      local dir
      for dir in /sys/class/net/*; do
        [[ -e $dir ]] && words+=" ${dir##*/}"
      done ;;
    --flow-format) words="ipfix argus pmacct nfdump" ;;
    --read | -r | --ttls | --log | --write | -w | --filter-file | -F | --flows | --events | --emit-dir | --part-per-input)
      _kelvane_cli_files "$cur"
      return ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

_kelvane_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$_kelvane_cli_commands --help --version -h -V" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]}
  if [[ $command == help ]]; then
    ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$_kelvane_cli_commands" -- "$cur"))
    return
  fi
  local options
  options=$(_kelvane_cli_options "$command")
  [[ -n $options ]] || return

  # "--option=value": bash splits the word at "=" (it is in COMP_WORDBREAKS), or keeps it whole.
  if [[ $cur == --*=* ]]; then
    _kelvane_cli_value "$command" "${cur%%=*}" "${cur#*=}"
    return
  fi
  if [[ $prev == = ]] && ((COMP_CWORD >= 3)); then
    _kelvane_cli_value "$command" "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"
    return
  fi
  if [[ $cur == = ]]; then
    _kelvane_cli_value "$command" "$prev" ""
    return
  fi

  # After "--" every word is an operand; before it, a word after an option that takes a value is
  # that value.
  local i ended=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && ended=1
  done
  if ((!ended)) && _kelvane_cli_takes_value "$prev" && [[ " $options " == *" $prev "* ]]; then
    _kelvane_cli_value "$command" "$prev" "$cur"
    return
  fi
  if ((!ended)) && [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # Only scan-log and merge take operands: log files and partials.
  [[ $command == scan-log || $command == merge ]] && _kelvane_cli_files "$cur"
}

complete -F _kelvane_cli kelvane-cli
