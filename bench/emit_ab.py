#!/usr/bin/env python3
"""Times scan-log and scan-log --emit pairs of two (or more) builds over the same logs, interleaved.

usage: emit_ab.py [--runs N] [--json] [--cores LIST] CLI [CLI...] -- LOG [LOG...]
Each run runs every CLI's plain scan (--limit 3) and its --emit pairs once, one after another, pinned
to the cores (taskset -c LIST, default all), standard output to a fresh file; after RUNS runs it prints
the least and the median wall time of each, and --emit pairs over the plain scan. Interleaving spreads
the load of a shared machine over both builds alike; the least of many runs is the figure least
disturbed by it.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import ab_options


def main():
    runs, pin, given, clis, logs = ab_options.options(sys.argv[1:], __doc__, flags=("--json",))
    emit = ["--emit", "pairs"] + (["--format", "json"] if "--json" in given else [])
    modes = {"plain": ["scan-log", "--limit", "3"], "emit": ["scan-log"] + emit}
    times = {(cli, mode): [] for cli in clis for mode in modes}
    with tempfile.TemporaryDirectory(prefix="kelvane-emit-ab-") as work:
        out = os.path.join(work, "out")
        for _ in range(runs):
            for cli in clis:
                for mode, command in modes.items():
                    if os.path.exists(out):
                        os.remove(out)  # not timed: truncating a large file costs the next run
                    with open(out, "wb") as f:
                        start = time.perf_counter()
                        subprocess.run(pin + [cli] + command + logs, stdout=f, stderr=subprocess.DEVNULL, check=True)
                        times[(cli, mode)].append((time.perf_counter() - start) * 1000)
    for cli in clis:
        plain, pairs = times[(cli, "plain")], times[(cli, "emit")]
        print(f"{cli}\n  plain scan  least {min(plain):7.1f} ms  median {statistics.median(plain):7.1f} ms"
              f"\n  emit pairs  least {min(pairs):7.1f} ms  median {statistics.median(pairs):7.1f} ms"
              f"\n  emit / plain: {min(pairs) / min(plain):.2f} (least), {statistics.median(pairs) / statistics.median(plain):.2f} (median)")


if __name__ == "__main__":
    main()
