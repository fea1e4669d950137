#!/bin/sh
# Loads partial results of kelvane-cli into ClickHouse: each FILE's first line (its kind and format
# version) picks the table and the format, and the rest goes to clickhouse-client as it stands.
# Usage: load-partial.sh FILE...   (clickhouse-client options in CLICKHOUSE_CLIENT_ARGS, as
#        "--host db1 --port 9000"; TABLE_SUFFIX "_all" to insert through the Distributed tables)
#
# Every FILE is checked before any is loaded, as merge checks them: the kind and the format version
# of its first line, and for TSV the names line against the table's columns in their order (a server
# may read TSVWithNames by position, so columns in another order would load browsers as addresses).
# A FILE that fails the check loads nothing of any FILE (status 1).
set -eu

tab=$(printf '\t')

fail() {
  echo "load-partial.sh: $1" >&2
  exit 1
}

# Sets kind, version and format from the first line of $1, or fails.
read_header() {
  first=$(head -n 1 "$1")
  case $first in
    "#kelvane-partial$tab"*)
      format=TSVWithNames
      rest=${first#"#kelvane-partial$tab"}
      kind=${rest%%"$tab"*}
      version=${rest#*"$tab"}
      case $version in *"$tab"*) fail "'$1' is not a partial result (of scan-log --emit pairs or watch --emit counts)" ;; esac
      [ "$kind" != "$rest" ] || fail "'$1' is not a partial result (of scan-log --emit pairs or watch --emit counts)"
      ;;
    '{"kelvane_partial":'*)
      format=JSONEachRow
      pair=$(printf '%s\n' "$first" |
        sed -n 's/^{"kelvane_partial":"\([^"\\]*\)","version":\([0-9][0-9]*\)}$/\1 \2/p')
      [ -n "$pair" ] || fail "'$1' is not a partial result (of scan-log --emit pairs or watch --emit counts)"
      kind=${pair% *}
      version=${pair#* }
      ;;
    *) fail "'$1' is not a partial result (of scan-log --emit pairs or watch --emit counts)" ;;
  esac
  case $kind in
    pairs | counts) ;;
    *) fail "'$1' holds partial results of the kind '$kind', which this script does not load" ;;
  esac
  [ "$version" = 1 ] || fail "'$1' is a partial of format version $version; this script reads version 1"
}

# The columns of the table $1, in their order, separated by tabs: the names line TSVWithNames needs.
table_columns() {
  # shellcheck disable=SC2086
  described=$(clickhouse-client ${CLICKHOUSE_CLIENT_ARGS:-} --query "DESCRIBE TABLE kelvane.$1")
  printf '%s\n' "$described" | cut -f 1 | paste -s -d "$tab" -
}

pairs_columns=
counts_columns=
for file in "$@"; do
  read_header "$file"
  [ "$format" = TSVWithNames ] || continue
  if [ "$kind" = pairs ]; then
    [ -n "$pairs_columns" ] || pairs_columns=$(table_columns "pairs${TABLE_SUFFIX:-}")
    columns=$pairs_columns
  else
    [ -n "$counts_columns" ] || counts_columns=$(table_columns "counts${TABLE_SUFFIX:-}")
    columns=$counts_columns
  fi
  names=$(sed -n 2p "$file")
  [ "$names" = "$columns" ] || fail "'$file', line 2: the columns '$(printf '%s' "$names" | tr "$tab" ' ')' are not \
those of kelvane.$kind${TABLE_SUFFIX:-} ('$(printf '%s' "$columns" | tr "$tab" ' ')')"
done

for file in "$@"; do
  read_header "$file"
  # shellcheck disable=SC2086
  tail -n +2 "$file" | clickhouse-client ${CLICKHOUSE_CLIENT_ARGS:-} \
    --query "INSERT INTO kelvane.$kind${TABLE_SUFFIX:-} FORMAT $format"
done
