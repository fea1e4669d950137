#!/bin/sh
# Loads partial results of kelvane-cli into ClickHouse: each FILE's first line (its kind and format
# version) picks the table and the format, and the rest goes to clickhouse-client as it stands.
# Usage: load-partial.sh FILE...   (clickhouse-client options in CLICKHOUSE_CLIENT_ARGS, as
#        "--host db1 --port 9000"; TABLE_SUFFIX "_all" to insert through the Distributed tables)
set -eu
for file in "$@"; do
  first=$(head -n 1 "$file")
  case $first in
    "#kelvane-partial	pairs	1") table=pairs format=TSVWithNames ;;
    "#kelvane-partial	counts	1") table=counts format=TSVWithNames ;;
    '{"kelvane_partial":"pairs","version":1}') table=pairs format=JSONEachRow ;;
    '{"kelvane_partial":"counts","version":1}') table=counts format=JSONEachRow ;;
    *) echo "load-partial.sh: '$file' is no partial of a kind and version this script loads" >&2; exit 1 ;;
  esac
  # shellcheck disable=SC2086
  tail -n +2 "$file" | clickhouse-client ${CLICKHOUSE_CLIENT_ARGS:-} \
    --query "INSERT INTO kelvane.$table${TABLE_SUFFIX:-} FORMAT $format"
done
