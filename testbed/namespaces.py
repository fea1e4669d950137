"""The testbed's network namespaces: made from a plan, found by the prefix of the run that made them,
and removed with every process inside them."""
import os
import re
import signal
import subprocess
import time

# Every namespace is named PREFIX-NODE, the prefix PREFIX_BASE and the process id of the run.
PREFIX_BASE = "kvbed"


def sh(argv, check=True, capture=False, timeout=30):
    result = subprocess.run(argv, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), result.returncode, result.stderr.strip()))
    return result.stdout if capture else result.returncode


def owner_alive(prefix):
    match = re.fullmatch(PREFIX_BASE + r"(\d+)", prefix)
    if not match:
        return False
    try:
        os.kill(int(match.group(1)), 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def testbed_namespaces(prefix=None):
    names = []
    for line in sh(["ip", "netns", "list"], capture=True).splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX_BASE) or "-" not in name:
            continue
        own = name.split("-", 1)[0]
        if prefix is None and owner_alive(own):
            continue
        if prefix is not None and own != prefix:
            continue
        names.append(name)
    return names


def remove_namespaces(names):
    """Ends every process inside the namespaces (all of them started by a testbed run), then removes
    the namespaces; their interfaces go with them."""
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 2.0)):
        pids = []
        for name in names:
            out = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
            pids += [int(p) for p in out.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % p) for p in pids):
            time.sleep(0.05)
    for name in names:
        subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


def make_network(net):
    for node, props in net.nodes.items():
        sh(["ip", "netns", "add", net.ns(node)])
        sh(["ip", "-n", net.ns(node), "link", "set", "lo", "up"])
        settings = ["net.ipv4.ip_default_ttl=%d" % props["ttl"],
                    "net.ipv4.ip_forward=%d" % (1 if props["forward"] else 0)]
        if "ports" in props:
            settings.append("net.ipv4.ip_local_port_range=%d %d" % props["ports"])
        if props["ttl"] == 128:
            settings += ["net.ipv4.tcp_window_scaling=0", "net.ipv4.tcp_sack=0", "net.ipv4.tcp_timestamps=0"]
        if props["ipv6"]:
            # The node's hop limit, forwarding for routers, and no router solicitations or
            # duplicate-address probes: only the hosts' traffic and neighbour discovery go out.
            for conf in ("all", "default"):
                settings += ["net.ipv6.conf.%s.hop_limit=%d" % (conf, props["ttl"]),
                             "net.ipv6.conf.%s.accept_dad=0" % conf,
                             "net.ipv6.conf.%s.router_solicitations=0" % conf,
                             "net.ipv6.conf.%s.accept_ra=0" % conf]
            settings += ["net.ipv6.conf.all.forwarding=%d" % (1 if props["forward"] else 0)]
        else:
            # No router solicitations or duplicate-address probes from an IPv4 node.
            settings += ["net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
        sh(["ip", "netns", "exec", net.ns(node), "sysctl", "-q", "-w"] + settings)
    for step in net.steps:
        if step[0] == "nft-in":
            subprocess.run(["ip", "netns", "exec", step[1], "nft", "-f", "-"], input=step[2], text=True,
                           check=True, stdout=subprocess.DEVNULL)
        else:
            sh(step)
