"""One testbed run: the network made from its plan, the servers, the recording and the live watches
started, every host's traffic driven, the methods run on the recording and the log, the results
written, and the network removed again on every path out."""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

from namespaces import PREFIX_BASE, make_network, remove_namespaces, sh, testbed_namespaces
from plan import HANDOVER_GAP_S, SERVER, plan_network, traffic_plan, write_truth
from score import pcap_frames, p0f_listed, report_listed, scan_listed, tcpdump_ipv6_listed
from servers import HERE, Processes, capturing_sockets, start_servers, wait_for

# The watch's verdicts measured: the default limit, and 3. The log scan: limits 2 and 3.
WATCH_LIMITS = (10, 3)
SCAN_LIMITS = (2, 3)

LIVE_DURATION_S = 100  # an upper bound only: the live watches are stopped when the traffic is done
TRAFFIC_DEADLINE_S = 60


def log(text):
    print("testbed: " + text, file=sys.stderr, flush=True)


def run_cli(cli, args, out_path):
    """Runs kelvane-cli in the run's folder, so that the command names its files as they lie there."""
    result = subprocess.run([cli] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=120, cwd=os.path.dirname(out_path))
    with open(out_path, "w") as f:
        f.write(result.stdout)
    return {"command": "kelvane-cli " + " ".join(args), "exit": result.returncode,
            "listed": result.stdout.split("\n")[:-1] if result.stdout else [],
            "stderr": result.stderr.strip()}


def run_p0f(capture, log_path):
    """p0f on the recording, and the addresses it listed (p0f_listed)."""
    command = ["p0f", "-r", capture, "-o", log_path]
    if os.path.exists(log_path):
        os.remove(log_path)
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
    return {"command": "p0f -r server.pcap -o p0f.log", "exit": result.returncode, "listed": p0f_listed(log_path),
            "stderr": result.stderr.strip()[-2000:]}


def stop_live(procs, proc, prefix, shown_args, out_path, listed=lambda lines: lines):
    """Stops a method that ran live in the server's namespace and gives its entry of the results: the
    command as shown, its exit status, what listed makes of its output lines, its messages."""
    code = procs.stop(proc, 15)
    with open(out_path) as f:
        lines = f.read().split("\n")[:-1]
    with open(out_path + ".err") as f:
        err = f.read().strip()
    return {"command": "ip netns exec %s-server kelvane-cli %s" % (prefix, shown_args),
            "exit": code, "listed": listed(lines), "stderr": err}


def run(args):
    prefix = PREFIX_BASE + str(os.getpid())
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)

    net = plan_network(prefix, args.seed, args.scenario)
    # The IPv6 hosts' plans come from a second generator, so that the IPv4 hosts' plans stay as they were.
    rng = random.Random("traffic-%d" % args.seed)
    rng6 = random.Random("traffic6-%d" % args.seed)
    rng_more = random.Random("traffic-more-%d" % args.seed)
    plans = {node: traffic_plan(rng, host) for node, host in sorted(net.hosts.items())
             if ":" not in host.get("server", SERVER) and not host.get("more")}
    plans.update({node: traffic_plan(rng_more, host) for node, host in sorted(net.hosts.items())
                  if host.get("more")})
    plans.update({node: traffic_plan(rng6, host) for node, host in sorted(net.hosts.items())
                  if ":" in host.get("server", SERVER)})
    write_truth(net, os.path.join(out_dir, "truth.tsv"))

    # The servers' files and every program's messages; kept after the run for a look.
    work = os.path.join(out_dir, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    procs = Processes()
    started = time.monotonic()
    results = {"seed": args.seed, "scenario": args.scenario, "prefix": prefix, "methods": {}}
    try:
        log("making %d namespaces (prefix %s)" % (len(net.nodes), prefix))
        make_network(net)

        apache, www = start_servers(procs, net, work)

        capture = os.path.join(out_dir, "server.pcap")
        dump = procs.start(net, "server", ["tcpdump", "-i", "eth0", "-n", "-U", "-B", "65536", "-Z", "root",
                                           "-w", capture],
                           os.path.join(work, "tcpdump.out"))
        wait_for(lambda: b"listening on" in open(os.path.join(work, "tcpdump.out"), "rb").read(),
                 "tcpdump listening")
        ipv6 = net.nodes["server"]["ipv6"]
        live = {}
        # The watches as before, and with IPv6 (of a network that has it) one with --ipv6 beside them.
        live_names = [("watch-live-%d" % limit, limit, []) for limit in WATCH_LIMITS]
        if ipv6:
            live_names.append(("watch-live-ipv6-%d" % WATCH_LIMITS[0], WATCH_LIMITS[0], ["--ipv6"]))
        for name, limit, extra in live_names:
            live_args = ["watch", "--interface", "eth0", "--duration", str(LIVE_DURATION_S), "--limit",
                         str(limit)] + extra
            out_path = os.path.join(out_dir, name + ".txt")
            live[name] = (live_args, out_path, procs.start(net, "server", [args.cli] + live_args,
                                                           out_path + ".err", stdout=out_path))
        # The report, live, beside the watches, joined with the server's log once its capture ends.
        reports = {}
        for name, extra in [("report-live", [])] + ([("report-live-ipv6", ["--ipv6"])] if ipv6 else []):
            report_args = ["report", "--interface", "eth0", "--duration", str(LIVE_DURATION_S),
                           "--log", os.path.join(www, "access.log")] + extra
            report_out = os.path.join(out_dir, name + ".jsonl")
            reports[name] = (report_args, report_out, procs.start(net, "server", [args.cli] + report_args,
                                                                  report_out + ".err", stdout=report_out))
        # tcpdump's socket and one of each live watch and report.
        wait_for(lambda: capturing_sockets(net, "server") >= 1 + len(live) + len(reports), "the live watches capturing")

        log("driving the traffic of %d hosts" % len(plans))
        traffic_started = time.monotonic()
        drivers = []
        handed = net.handover[:2] if net.handover else ()

        def drive(node):
            plan_path = os.path.join(work, "plan-%s.json" % node)
            with open(plan_path, "w") as f:
                json.dump(plans[node], f)
            return procs.start(net, net.hosts[node].get("node", node),
                               [sys.executable, os.path.join(HERE, "host_traffic.py"), plan_path],
                               os.path.join(work, "traffic-%s.err" % node), stdout=subprocess.PIPE)
        for node in plans:
            if node not in handed:
                drivers.append((node, drive(node)))
        steps = {"ok": 0, "failed": 0}
        handover_steps = []

        def hand_over():
            """The first machine's plan, the address moved to the second, then its plan."""
            first, second, address = net.handover
            for node in (first, second):
                if node == second:
                    sh(["ip", "-n", net.ns(first), "addr", "del", address + "/24", "dev", "eth0"])
                    time.sleep(HANDOVER_GAP_S)
                    sh(["ip", "-n", net.ns(second), "addr", "add", address + "/24", "dev", "eth0"])
                    sh(["ip", "-n", net.ns("server"), "neigh", "flush", address], check=False)
                proc = drive(node)
                try:
                    out, _ = proc.communicate(timeout=TRAFFIC_DEADLINE_S / 2)
                    handover_steps.append(json.loads(out.decode().strip().splitlines()[-1]))
                except (subprocess.TimeoutExpired, ValueError, IndexError):
                    handover_steps.append({"ok": 0, "failed": 1})
                procs.stop(proc)
        handover_thread = None
        if net.handover:
            handover_thread = threading.Thread(target=hand_over)
            handover_thread.start()
        for node, proc in drivers:
            left = max(1.0, TRAFFIC_DEADLINE_S - (time.monotonic() - traffic_started))
            try:
                out, _ = proc.communicate(timeout=left)
                done = json.loads(out.decode().strip().splitlines()[-1])
                for key in steps:
                    steps[key] += done[key]
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                steps["failed"] += 1
                log("the traffic of %s did not finish in time" % node)
            procs.stop(proc)
        if handover_thread:
            handover_thread.join(TRAFFIC_DEADLINE_S)
            for done in handover_steps:
                for key in steps:
                    steps[key] += done[key]
        results["traffic_steps"] = steps
        results["traffic_seconds"] = round(time.monotonic() - traffic_started, 1)
        # Not a wait on a condition: tcpdump's packet ring hands the last frames of a quiet link to its
        # reader only when the ring's block times out (its buffer timeout, 1 s), and nothing outside
        # tcpdump tells when that has happened; the live watches' own blocks time out within 50 ms.
        time.sleep(1.0)

        for name, (live_args, out_path, proc) in live.items():
            results["methods"][name] = stop_live(procs, proc, prefix, " ".join(live_args), out_path)
        for name, (report_args, report_out, proc) in reports.items():
            shown = " ".join(report_args).replace(os.path.join(www, "access.log"), "access.log")
            results["methods"][name] = stop_live(procs, proc, prefix, shown, report_out, report_listed)
        procs.stop(dump)
        procs.stop(apache)
        procs.stop_all()

        with open(os.path.join(work, "tcpdump.out")) as f:
            dropped = re.search(r"(\d+) packets dropped by kernel", f.read())
        per_source = pcap_frames(capture)
        results["capture"] = {"bytes": os.path.getsize(capture),
                              "frames": sum(c[0] for c in per_source.values()),
                              "frames_over_1600": sum(c[1] for c in per_source.values()),
                              "dropped": int(dropped.group(1)) if dropped else None,
                              "per_source": per_source}
        access = os.path.join(out_dir, "access.log")
        shutil.copy(os.path.join(www, "access.log"), access)
        with open(access, "rb") as f:
            results["log_lines"] = f.read().count(b"\n")

        for limit in WATCH_LIMITS:
            results["methods"]["watch-read-%d" % limit] = run_cli(
                args.cli, ["watch", "--read", "server.pcap", "--limit", str(limit)],
                os.path.join(out_dir, "watch-read-%d.txt" % limit))
        for limit in SCAN_LIMITS:
            entry = run_cli(args.cli, ["scan-log", "--limit", str(limit), "access.log"],
                            os.path.join(out_dir, "scan-log-%d.txt" % limit))
            entry["lines"] = entry["listed"]
            entry["listed"] = scan_listed(entry["listed"])
            results["methods"]["scan-log-%d" % limit] = entry
        results["methods"]["p0f-read"] = run_p0f(capture, os.path.join(out_dir, "p0f.log"))
        entry = run_cli(args.cli, ["report", "--read", "server.pcap", "--log", "access.log"],
                        os.path.join(out_dir, "report-read.jsonl"))
        entry["listed"] = report_listed(entry["listed"])
        results["methods"]["report-read"] = entry
        if ipv6:
            for limit in WATCH_LIMITS:
                results["methods"]["watch-read-ipv6-%d" % limit] = run_cli(
                    args.cli, ["watch", "--ipv6", "--read", "server.pcap", "--limit", str(limit)],
                    os.path.join(out_dir, "watch-read-ipv6-%d.txt" % limit))
            entry = run_cli(args.cli, ["report", "--ipv6", "--read", "server.pcap", "--log", "access.log"],
                            os.path.join(out_dir, "report-read-ipv6.jsonl"))
            entry["listed"] = report_listed(entry["listed"])
            results["methods"]["report-read-ipv6"] = entry
            # tcpdump's view of the same recording, beside the watch's.
            results["tcpdump_ipv6"] = {}
            for limit in WATCH_LIMITS:
                expected = tcpdump_ipv6_listed(capture, limit)
                watched = sorted(a for a in results["methods"]["watch-read-ipv6-%d" % limit]["listed"] if ":" in a)
                results["tcpdump_ipv6"]["limit %d" % limit] = {"listed": expected, "agrees": expected == watched}
    finally:
        procs.stop_all()
        remove_namespaces(testbed_namespaces(prefix))
    results["seconds"] = round(time.monotonic() - started, 1)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    log("seed %d done in %.1f s: %d frames captured (%d over 1600 bytes), %d log lines, traffic steps %s"
        % (args.seed, results["seconds"], results["capture"]["frames"], results["capture"]["frames_over_1600"],
           results["log_lines"], steps))
    return 0
