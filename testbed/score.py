#!/usr/bin/env python3
"""Scores the runs of the testbed against their ground truth and writes the accuracy report.

  score.py --out FILE [--notes FILE] --command TEXT RUN_DIR...

Each RUN_DIR holds truth.tsv and results.json of one seed. For every method, each role's addresses
that it listed against all addresses of that role which the server sees, and precision and recall
with NAT routers, TTL-rewriting NATs and proxies as the hosts to be found. Only sets are compared
(which addresses were listed), never datagram counts, so a seed gives the same table on every run.
IPv4 and IPv6 are scored apart: each table compares the addresses of one family, in the ground truth
and among those listed.
"""
import argparse
import datetime
import ipaddress
import json
import os
import re
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plan import NEGATIVE_ROLES, POSITIVE_ROLES  # noqa: E402

ROLES = POSITIVE_ROLES + NEGATIVE_ROLES
METHOD_TITLES = {
    "watch-live-10": "watch, live, limit 10 (default)",
    "watch-live-3": "watch, live, limit 3",
    "watch-read-10": "watch, tcpdump recording, limit 10",
    "watch-read-3": "watch, tcpdump recording, limit 3",
    "scan-log-2": "log scan, limit 2",
    "scan-log-3": "log scan, limit 3",
    "report-live": "report, live, with the log (verdict nat or proxy)",
    "report-read": "report, tcpdump recording, with the log (verdict nat or proxy)",
    "p0f-read": "p0f, tcpdump recording (a host change logged)",
}
# The IPv6 addresses of the same network: the methods with --ipv6, and the log scan, which reads the
# IPv6 clients of the log as it reads the others.
IPV6_METHOD_TITLES = {
    "watch-live-ipv6-10": "watch --ipv6, live, limit 10 (default)",
    "watch-read-ipv6-10": "watch --ipv6, tcpdump recording, limit 10",
    "watch-read-ipv6-3": "watch --ipv6, tcpdump recording, limit 3",
    "scan-log-2": "log scan, limit 2",
    "scan-log-3": "log scan, limit 3",
    "report-live-ipv6": "report --ipv6, live, with the log (verdict nat or proxy)",
    "report-read-ipv6": "report --ipv6, tcpdump recording, with the log (verdict nat or proxy)",
    "p0f-read": "p0f, tcpdump recording (a host change logged)",
}
# The report's rows, for its verdicts word by word and its reasons one by one.
REPORT_ROWS = {"report-live": "report-live.jsonl", "report-read": "report-read.jsonl"}
NAT_ROLES = ("nat", "ttl-rewriting-nat")
# The reasons that point at machines behind an address, scored each alone.
SIGN_REASONS = ("forwarded", "two-families", "several-clocks", "port-sequences", "ttl-rewritten",
                "several-signatures", "systems-differ", "several-browsers")


# ---- what each method listed, read from its output, and the recording's counts -----------------

# The report's verdicts that say an address hides others.
REPORT_FOUND = ("nat", "proxy")


def scan_listed(lines):
    return [line.rsplit(" - ", 1)[0] for line in lines]


def report_listed(lines):
    """The addresses of report's JSON Lines whose verdict says they hide others."""
    listed = []
    for line in lines:
        row = json.loads(line)
        if row.get("verdict") in REPORT_FOUND:
            listed.append(row["address"])
    return listed


def p0f_listed(log_path):
    """The client addresses of which p0f's log holds a host change (its sign of several machines behind
    one address, from the timestamps, ports, TTLs and systems it sees change)."""
    listed = set()
    if os.path.exists(log_path):
        with open(log_path) as f:
            for line in f:
                fields = dict(part.split("=", 1) for part in line.strip().split("] ", 1)[-1].split("|") if "=" in part)
                if fields.get("mod") not in ("host change", "ip sharing"):
                    continue
                subject = fields.get(fields.get("subj", "cli"), "").rsplit("/", 1)[0]
                try:
                    listed.add(ipaddress.ip_address(subject).compressed)  # p0f writes IPv6 uncompressed
                except ValueError:
                    pass
    return sorted(listed)


def pcap_frames(path):
    """Per IPv4 and IPv6 source address of an Ethernet pcap file: frames, and frames longer than 1600
    bytes on the wire (TCP segments merged by offload)."""
    counts = {}
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            return counts
        endian = "<" if header[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        while True:
            record = f.read(16)
            if len(record) < 16:
                break
            _, _, caplen, wirelen = struct.unpack(endian + "IIII", record)
            frame = f.read(caplen)
            source = "other"
            if len(frame) >= 34 and frame[12:14] == b"\x08\x00":
                source = ".".join(str(b) for b in frame[26:30])
            elif len(frame) >= 54 and frame[12:14] == b"\x86\xdd":
                source = socket.inet_ntop(socket.AF_INET6, frame[22:38])
            entry = counts.setdefault(source, [0, 0])
            entry[0] += 1
            entry[1] += wirelen > 1600
    return counts


def tcpdump_ipv6_listed(capture, limit):
    """The IPv6 sources that watch --ipv6 --limit LIMIT lists, worked out from tcpdump's reading of the
    recording: TCP and UDP with a hop limit other than 64 and 128, more than LIMIT of them and at
    least two, once at least three are counted in all (the testbed's traffic has no extension headers
    in front of TCP or UDP, so the fixed header's next header is the transport)."""
    out = subprocess.run(["tcpdump", "-nn", "-v", "-r", capture, "ip6"], capture_output=True, text=True,
                         timeout=60).stdout
    counts = {}
    for match in re.finditer(r"IP6 \((?:flowlabel \w+, )?hlim (\d+), next-header (\w+) .*?\) ([0-9a-f:]+?)(?:\.\d+)? > ", out):
        hop, header, source = match.groups()
        if header in ("TCP", "UDP") and hop not in ("64", "128"):
            counts[source] = counts.get(source, 0) + 1
    if sum(counts.values()) < 3:
        return []
    return sorted(a for a, n in counts.items() if n > limit and n >= 2)


# ---- the scores ----------------------------------------------------------------------------------

def family_of(address):
    return 6 if ":" in address else 4


def of_family(addresses, family):
    return [a for a in addresses if family_of(a) == family]


def read_truth(path):
    rows = []
    with open(path) as f:
        names = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(dict(zip(names, line.rstrip("\n").split("\t"))))
    return [r for r in rows if r["visible"] == "1"]


def score(truth, listed):
    role_of = {r["address"]: r["role"] for r in truth}
    listed = set(listed)
    per_role = {}
    for role in ROLES:
        members = {r["address"] for r in truth if r["role"] == role}
        per_role[role] = (len(members & listed), len(members))
    positives = {a for a, role in role_of.items() if role in POSITIVE_ROLES}
    found = len(listed & positives)
    unknown = sorted(listed - set(role_of))
    precision = found / len(listed) if listed else None
    recall = found / len(positives) if positives else None
    return {"per_role": per_role, "precision": precision, "recall": recall, "listed": len(listed),
            "unknown": unknown}


def ratio(value):
    return "–" if value is None else "%.2f" % value


def load(run_dir):
    with open(os.path.join(run_dir, "results.json")) as f:
        results = json.load(f)
    results["rows"] = {}
    for key, name in REPORT_ROWS.items():
        path = os.path.join(run_dir, name)
        if os.path.exists(path):
            with open(path) as f:
                results["rows"][key] = [json.loads(line) for line in f if line.strip()]
    return results, read_truth(os.path.join(run_dir, "truth.tsv"))


def precision_recall(listed, members):
    """Precision and recall of the set listed against the set members."""
    found = len(listed & members)
    return (found / len(listed) if listed else None, found / len(members) if members else None)


def verdict_lines(runs):
    """The report's verdicts word by word, and its reasons each alone, over the IPv4 addresses the
    server sees: nat against the NATs (TTL-rewriting ones included), proxy against the proxies, and an
    address counted as found by a reason when the reason is among its reasons."""
    lines = ["## The report's verdicts and reasons", "",
             "IPv4 addresses; `nat` is scored against the NAT routers (TTL-rewriting ones included), `proxy` "
             "against the proxies, each reason alone against every host that hides others.", "",
             "| seed | method | nat precision | nat recall | proxy precision | proxy recall | busy or capturing host called nat |",
             "|---|---|---|---|---|---|---|"]
    reasons = {}
    all_hiding = {}  # of each method, (seed, address) of every host that hides others
    for results, truth in runs:
        truth4 = [r for r in truth if family_of(r["address"]) == 4]
        role_of = {r["address"]: r["role"] for r in truth4}
        nats = {a for a, role in role_of.items() if role in NAT_ROLES}
        proxies = {a for a, role in role_of.items() if role == "proxy"}
        hiding = {a for a, role in role_of.items() if role in POSITIVE_ROLES}
        busy = {r["address"] for r in truth4 if r["role"] == "server" or r["node"] == "busy"}
        for key, title in (("report-live", "live"), ("report-read", "recording")):
            rows = [r for r in results["rows"].get(key, []) if r["address"] in role_of]
            if not rows:
                continue
            nat = {r["address"] for r in rows if r["verdict"] == "nat"}
            proxy = {r["address"] for r in rows if r["verdict"] == "proxy"}
            np, nr = precision_recall(nat, nats)
            pp, pr = precision_recall(proxy, proxies)
            lines.append("| %d | %s | %s | %s | %s | %s | %s |" % (results["seed"], title, ratio(np), ratio(nr),
                                                                 ratio(pp), ratio(pr),
                                                                 ", ".join(sorted(nat & busy)) or "none"))
            for row in rows:
                for word in {reason["word"] for reason in row["reasons"]} & set(SIGN_REASONS):
                    reasons.setdefault((title, word), set()).add((results["seed"], row["address"]))
            all_hiding.setdefault(title, set()).update((results["seed"], a) for a in hiding)
    lines += ["", "Each reason alone, over all seeds (an address found when the reason is among its reasons):", "",
              "| method | reason | addresses | precision | recall |", "|---|---|---|---|---|"]
    for title in sorted(all_hiding):
        for word in SIGN_REASONS:
            listed = reasons.get((title, word), set())
            p, r = precision_recall(listed, all_hiding[title])
            lines.append("| %s | `%s` | %d | %s | %s |" % (title, word, len(listed), ratio(p), ratio(r)))
    return lines + [""] + calibration_lines(runs)


def calibration(runs):
    """Of each verdict with its first reason, over every seed, live and from the recording: the IPv4
    addresses that got it and those of them whose verdict was right (nat or proxy for a host that hides
    others, any other verdict for one that does not), with the confidence (right + 1) / (addresses + 2)."""
    groups = {}
    for results, truth in runs:
        role_of = {r["address"]: r["role"] for r in truth if family_of(r["address"]) == 4}
        for key in REPORT_ROWS:
            for row in results["rows"].get(key, []):
                if row["address"] not in role_of:
                    continue
                first = row["reasons"][0]["word"] if row["reasons"] else ""
                right = (row["verdict"] in REPORT_FOUND) == (role_of[row["address"]] in POSITIVE_ROLES)
                got = groups.setdefault((row["verdict"], first), [0, 0])
                got[0] += 1
                got[1] += right
    return {key: (n, right, (right + 1) / (n + 2)) for key, (n, right) in sorted(groups.items())}


def calibration_lines(runs):
    lines = ["## Calibration of the report's confidence", "",
             "`confidence` is the share of right verdicts among the testbed's addresses of the same verdict "
             "and first reason, over these seeds, live and from the recording, with one right and one wrong "
             "verdict added to each (so that a group of few addresses stays away from 0 and 1, and a verdict "
             "with a first reason never met is 0.50). `watch/verdict.cpp` holds the table below; "
             "`testbed/score.py --calibrate RUN_DIR...` prints it again from the runs.", "",
             "| verdict | first reason | addresses | right | confidence |", "|---|---|---|---|---|"]
    for (verdict, first), (n, right, confidence) in calibration(runs).items():
        lines.append("| `%s` | `%s` | %d | %d | %.2f |" % (verdict, first, n, right, confidence))
    return lines + [""]


def report(runs, command, notes):
    lines = ["# How often the verdicts are right", "",
             "Measured on the testbed (`testbed/`): a small network of real Linux hosts in network namespaces, "
             "with Apache httpd, tinyproxy, nftables NAT routers and bounded traffic, scored against the "
             "ground truth that the testbed writes. Rewritten by `%s`." % command, "",
             "- Date: %s" % datetime.date.today().isoformat(),
             "- Seeds: %s" % ", ".join(str(r["seed"]) + (" (the testbed's default)" if r["seed"] == 1 else "")
                                       for r, _ in runs),
             "- Hosts to be found: %s. The others: %s." % (", ".join(POSITIVE_ROLES), ", ".join(NEGATIVE_ROLES)),
             "- A cell is *listed / addresses of that role that the server sees*; precision is the share of "
             "listed addresses that hide others, recall the share of those that were listed.", ""]
    summary = {}
    families = [(4, METHOD_TITLES, "")]
    if any("watch-read-ipv6-10" in r["methods"] for r, _ in runs):
        families.append((6, IPV6_METHOD_TITLES, " (IPv6)"))

    def table(results, truth, family, titles, tag):
        rows = ["| method | " + " | ".join(ROLES) + " | precision | recall |", "|---|" + "---|" * (len(ROLES) + 2)]
        commands = []
        truth = [r for r in truth if family_of(r["address"]) == family]
        for key, title in titles.items():
            method = results["methods"][key]
            s = score(truth, of_family(method["listed"], family))
            summary.setdefault(key + tag, []).append(s)
            cells = ["%d/%d" % s["per_role"][role] for role in ROLES]
            rows.append("| %s | %s | %s | %s |" % (title, " | ".join(cells), ratio(s["precision"]), ratio(s["recall"])))
            if s["unknown"]:
                rows.append("| (listed, not in the ground truth: %s) |" % ", ".join(s["unknown"]))
            commands.append("`%s`" % method["command"].replace(results["prefix"], "PREFIX"))
        return rows, commands

    for results, truth in runs:
        seed = results["seed"]
        lines += ["## Seed %d" % seed, ""]
        commands = []
        for family, titles, tag in families:
            if family == 6:
                lines += ["", "IPv6 addresses of the same network:", ""]
            rows, family_commands = table(results, truth, family, titles, tag)
            lines += rows
            commands += [c for c in family_commands if c not in commands]
        lines += ["", "Hosts of this seed (from the ground truth):", ""]
        for row in truth:
            lines.append("- %s %s (%s): %s" % (row["role"], row["address"], row["node"], row["detail"] or
                                               "TTL %s" % row["ttl"]))
        lines += ["", "Commands, in that order:", ""] + ["- " + c for c in commands] + [""]
    lines += ["## All seeds", "", "| method | " + " | ".join("seed %d precision | recall" % r["seed"]
                                                          for r, _ in runs) + " |",
              "|---|" + "---|---|" * len(runs)]
    for family, titles, tag in families:
        for key, title in titles.items():
            cells = ["%s | %s" % (ratio(s["precision"]), ratio(s["recall"])) for s in summary[key + tag]]
            lines.append("| %s%s | %s |" % (title, tag, " | ".join(cells)))
    lines += [""] + verdict_lines(runs)
    lines += ["## Per role, over all seeds", ""]
    for family, titles, tag in families:
        for role in ROLES:
            parts = []
            for key, title in titles.items():
                got = sum(s["per_role"][role][0] for s in summary[key + tag])
                of = sum(s["per_role"][role][1] for s in summary[key + tag])
                parts.append("%s %d/%d" % (title, got, of))
            lines.append("- **%s%s**: %s" % (role, tag, "; ".join(parts)))
    lines += ["", "## The runs themselves", "",
              "Counts that depend on timing, for the record only (the tables above compare sets):", ""]
    for results, truth in runs:
        capture = results["capture"]
        big = sorted((a, c[1]) for a, c in capture["per_source"].items() if c[1])
        lines.append("- seed %d: %.0f s, traffic %.0f s, %d frames captured, %d of them over 1600 bytes (%s), "
                     "%s dropped by tcpdump's kernel buffer, %d log lines, traffic steps %d ok and %d failed; "
                     "the live watch at limit 10: %s"
                     % (results["seed"], results["seconds"], results["traffic_seconds"], capture["frames"],
                        capture["frames_over_1600"], ", ".join("%s %d" % b for b in big),
                        capture.get("dropped"), results["log_lines"],
                        results["traffic_steps"]["ok"], results["traffic_steps"]["failed"],
                        results["methods"]["watch-live-10"]["stderr"]))
        if "tcpdump_ipv6" in results:
            lines.append("  - tcpdump's reading of the recording (TCP and UDP with a hop limit other than 64 and "
                         "128, counted per source) lists the same IPv6 addresses as `watch --ipv6` on it: %s"
                         % "; ".join("%s %s (%s)" % (limit, "yes" if v["agrees"] else "NO",
                                                      ", ".join(v["listed"]) or "none")
                                     for limit, v in results["tcpdump_ipv6"].items()))
    if notes:
        lines += ["", notes.rstrip("\n")]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--notes")
    parser.add_argument("--command", default="make accuracy")
    parser.add_argument("--calibrate", action="store_true",
                        help="print the confidence table of watch/verdict.cpp from the runs, and nothing else")
    parser.add_argument("runs", nargs="+")
    args = parser.parse_args()
    runs = [load(d) for d in args.runs]
    if args.calibrate:
        for (verdict, first), (n, right, confidence) in calibration(runs).items():
            print('      {"%s", "%s", %.2f},  // %d of %d right' % (verdict, first, confidence, right, n))
        return 0
    notes = open(args.notes).read() if args.notes else ""
    text = report(runs, args.command, notes)
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
