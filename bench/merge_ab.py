#!/usr/bin/env python3
"""Times the partials of many logs and their merge beside one scan over the logs, for one or more builds.

usage: merge_ab.py [--runs N] [--cores LIST] [--json] CLI [CLI...] -- LOG [LOG...]
Each run times, for every CLI one after another, pinned to the cores (taskset -c LIST, default all):
  scan       scan-log --limit 3 over all the logs, one process (the reference);
  runs+merge one scan-log --emit pairs --part N process per log, then merge --limit 3 of the partials
             (merge: that merge alone);
  ppi+merge  scan-log --emit pairs --part-per-input DIR over all the logs in one process, then merge
             --limit 3 of DIR's partials (for a CLI that has the option).
--json writes and merges JSON Lines partials in place of TSV. After RUNS runs it prints the median and least wall time of each and each over the scan. It fails
unless every merge prints what the scan prints and the partials of --part-per-input are byte for byte
those of the runs one per log.
"""
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import ab_options


def run(pin, command, out):
    with open(out, "wb") as f:
        subprocess.run(pin + command, stdout=f, stderr=subprocess.DEVNULL, check=True)


def main():
    runs, pin, given, clis, logs = ab_options.options(sys.argv[1:], __doc__, flags=("--json",))
    emit = ["scan-log", "--emit", "pairs"] + (["--format", "json"] if "--json" in given else [])
    perInput = {cli: "--part-per-input" in subprocess.run([cli, "help", "scan-log"], capture_output=True, text=True).stdout
                for cli in clis}
    modes = ["scan", "runs+merge", "merge", "ppi+merge"]
    times = {(cli, mode): [] for cli in clis for mode in modes}
    with tempfile.TemporaryDirectory(prefix="kelvane-merge-ab-") as work:
        expected = os.path.join(work, "scan.txt")
        for _ in range(runs):
            for cli in clis:
                start = time.perf_counter()
                run(pin, [cli, "scan-log", "--limit", "3"] + logs, expected)
                times[(cli, "scan")].append(time.perf_counter() - start)

                runsDir = os.path.join(work, "runs")
                shutil.rmtree(runsDir, ignore_errors=True)
                os.mkdir(runsDir)
                names = [os.path.join(runsDir, f"{i:06d}.tsv") for i in range(len(logs))]
                merged = os.path.join(work, "merge.txt")
                start = time.perf_counter()
                for i, log in enumerate(logs):
                    run(pin, [cli] + emit + ["--part", str(i), log], names[i])
                startMerge = time.perf_counter()
                run(pin, [cli, "merge", "--limit", "3"] + names, merged)
                times[(cli, "runs+merge")].append(time.perf_counter() - start)
                times[(cli, "merge")].append(time.perf_counter() - startMerge)
                if not filecmp.cmp(merged, expected, shallow=False):
                    sys.exit(f"{cli}: merge of the runs' partials and scan-log disagree")

                if not perInput[cli]:
                    continue
                ppiDir = os.path.join(work, "ppi")
                shutil.rmtree(ppiDir, ignore_errors=True)
                os.mkdir(ppiDir)
                start = time.perf_counter()
                run(pin, [cli] + emit + ["--part-per-input", ppiDir] + logs, os.devnull)
                written = sorted(os.path.join(ppiDir, name) for name in os.listdir(ppiDir))
                run(pin, [cli, "merge", "--limit", "3"] + written, merged)
                times[(cli, "ppi+merge")].append(time.perf_counter() - start)
                if not filecmp.cmp(merged, expected, shallow=False):
                    sys.exit(f"{cli}: merge of the --part-per-input partials and scan-log disagree")
                if len(written) != len(names) or not all(filecmp.cmp(a, b, shallow=False) for a, b in zip(written, names)):
                    sys.exit(f"{cli}: the --part-per-input partials are not those of one run per log")
    for cli in clis:
        print(cli)
        scan = statistics.median(times[(cli, "scan")])
        least = min(times[(cli, "scan")])
        for mode in modes:
            t = times[(cli, mode)]
            if t:
                print(f"  {mode:11s} median {statistics.median(t) * 1000:8.1f} ms  least {min(t) * 1000:8.1f} ms"
                      f"  / scan: {statistics.median(t) / scan:.2f} (median), {min(t) / least:.2f} (least)")


if __name__ == "__main__":
    main()
