# The cores a benchmark may pin its runs to, for the scripts that source it (bash).
#   CORES=  the cores it may use, as taskset lists them (say 0-4); default: the whole machine

# The cores it may use, one number a line: CORES expanded, else every core.
allowed_cores() {
  if [[ -n ${CORES:-} ]]; then
    tr ',' '\n' <<<"$CORES" | awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
  else
    seq 0 $(($(nproc) - 1))
  fi
}
# The n least busy of those cores over one second, as a taskset list: the machine may be shared.
quiet_cores() {
  local n=$1 a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{ n = NF / 2; busy = 0; idle = 0
      for (i = 2; i <= n; i++) { d = $(i + n) - $i; if (i == 5 || i == 6) idle += d; else busy += d }
      print substr($1, 4), busy / (busy + idle + 1) }' | grep -E "^($(allowed_cores | paste -sd'|' -)) " |
    sort -k2 -g | head -n "$n" | cut -d' ' -f1 | sort -n | paste -sd, -
}
