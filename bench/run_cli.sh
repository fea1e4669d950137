#!/usr/bin/env bash
# The command-line tool timed against awk and sort on a log and tcpdump on a capture.
exec "$(dirname "$0")/../cli/bench/run_cli.sh" "$@"
