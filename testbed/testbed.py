#!/usr/bin/env python3
"""A small network of real Linux hosts in network namespaces, bounded traffic through it, and both
methods of kelvane-cli run against it.

  testbed.py run --cli PATH --out DIR [--seed N] [--scenario full|smallest]
  testbed.py cleanup [--prefix PREFIX]

`run` builds the network, writes the ground truth (DIR/truth.tsv), starts the server's programs, a
recording tcpdump and the live watches on the server's interface, drives every host's traffic, stops
everything, runs the watch on the recording and the log scan on Apache's log, writes DIR/results.json
and removes the network again, on every path out. `cleanup` removes what a run that was killed left
behind: every namespace of that prefix, or, without one, of every testbed run whose process is gone.

Every namespace is named PREFIX-NODE, the prefix "kvbed<pid>" unique per run. Nothing runs in the root
namespace but this script: the namespaces are joined by veth pairs created straight into them, and
the server's network is a bridge inside a namespace of its own. Subnets come from the documentation
and benchmarking ranges only, and no namespace has a route out of them.
"""
import argparse
import os
import signal
import sys

from namespaces import remove_namespaces, testbed_namespaces
from run import log, run


def on_signal(signum, _frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run_parser = sub.add_parser("run")
    run_parser.add_argument("--cli", required=True)
    run_parser.add_argument("--out", required=True)
    run_parser.add_argument("--seed", type=int, default=1)
    run_parser.add_argument("--scenario", choices=("full", "smallest"), default="full")
    clean_parser = sub.add_parser("cleanup")
    clean_parser.add_argument("--prefix")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("testbed: needs root (network namespaces and live capture)", file=sys.stderr)
        return 77
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, on_signal)
    if args.command == "cleanup":
        remove_namespaces(testbed_namespaces(args.prefix))
        return 0
    args.cli = os.path.abspath(args.cli)
    try:
        return run(args)
    except KeyboardInterrupt as stop:
        log("stopped (%s); the network is removed" % (stop.args[0] if stop.args else "interrupt"))
        return 130


if __name__ == "__main__":
    sys.exit(main())
