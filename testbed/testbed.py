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
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX_BASE = "kvbed"

LAN_NET = "198.51.100.0/24"
SERVER = "198.51.100.1"
PROXY_LAN = "198.51.100.40"
PROXY_PORT = 8888
PROXY_INNER = "198.19.0.1"
R1_LAN = "198.51.100.50"
ROUTED_NET = "203.0.113.16/28"

# IPv6 beside IPv4 on the server's network; NAT66's inner hosts and the routed host's network have
# prefixes of their own, all from the documentation prefix.
LAN6_NET = "2001:db8:100::/64"
SERVER6 = "2001:db8:100::1"
R1_LAN6 = "2001:db8:100::50"
ROUTED6_NET = "2001:db8:202::/64"

# Roles of the ground truth. Hosts that hide others are what both methods look for.
POSITIVE_ROLES = ("nat", "ttl-rewriting-nat", "proxy")
NEGATIVE_ROLES = ("plain", "gear", "routed", "router", "server", "reused")

# The watch's verdicts measured: the default limit, and 3. The log scan: limits 2 and 3.
WATCH_LIMITS = (10, 3)
SCAN_LIMITS = (2, 3)

LIVE_DURATION_S = 100  # an upper bound only: the live watches are stopped when the traffic is done
TRAFFIC_DEADLINE_S = 60
BULK_BYTES = 8 << 20

WINDOWS_UAS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{v}.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{v}.0.0.0 Safari/537.36 Edg/{v}.0.0.0",
]
UNIX_UAS = [
    "Mozilla/5.0 (X11; Linux x86_64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{v}.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{s}.1 Safari/605.1.15",
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{v}.0.0.0 Mobile Safari/537.36",
]
SERVER_PAGES = 9

# The hosts of the second part of the network, each a case that a busy network has (see README.md).
BUSY = "198.51.100.60"
TWO_BROWSERS = "198.51.100.61"
TWO_BROWSERS_WINDOWS = "198.51.100.62"
HANDED_OVER = "198.51.100.63"
HANDOVER_GAP_S = 3  # between the first machine's last datagram and the second's first
# Sources whose TCP the server drops at random, after its capture saw it: SYNs, ACKs of handshakes
# and data are sent again, as on a lossy link.
LOSSY = ("198.51.100.60", "198.51.100.23", "198.51.100.64", "198.51.100.65")
LOSS_ONE_IN = 50  # 2 %


def log(text):
    print("testbed: " + text, file=sys.stderr, flush=True)


def sh(argv, check=True, capture=False, timeout=30):
    result = subprocess.run(argv, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), result.returncode, result.stderr.strip()))
    return result.stdout if capture else result.returncode


# ---- the network as planned: namespaces, links, addresses, roles ---------------------------------

class Network:
    """The plan of one run, built before anything is made, so that the ground truth is written from the
    same data as the configuration."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.nodes = {}        # node -> {"ttl": n, "forward": bool}
        self.steps = []        # argv lists, run in order after the namespaces exist
        self.truth = []        # rows of the ground truth
        self.hosts = {}        # node -> traffic description
        self.lan_ports = 0
        self.proxy = False
        self.handover = None   # (first node, second node, address): one address, two machines in turn
        self.port_slices = 0   # inner hosts given ephemeral ports of their own

    def ns(self, node):
        return self.prefix + "-" + node

    def node(self, node, ttl=64, forward=False, ipv6=False):
        """ttl is the node's default TTL and, with ipv6, its hop limit too. A node of TTL 128 is made a
        Windows-like stack: window scaling, SACK and timestamps off, so that its SYNs carry the MSS
        alone (Windows with those options off)."""
        self.nodes[node] = {"ttl": ttl, "forward": forward, "ipv6": ipv6}

    def own_ports(self, node):
        """Gives node ephemeral ports of its own. The namespaces share one kernel, whose port offsets
        per destination they share too, so that two inner hosts of a NAT would take their ports from
        one counter; two machines never do, each kernel having its own secret. Hosts given ports one
        after the other (those of one NAT) get slices far apart, as two machines' counters mostly are."""
        slices, width = 36, 1400  # from port 10000 up to 60400
        assert self.port_slices < slices
        first = 10000 + width * (self.port_slices * 13 % slices)
        self.port_slices += 1
        self.nodes[node]["ports"] = (first, first + width - 1)

    def enable_ipv6(self, node):
        self.nodes[node]["ipv6"] = True

    def ip(self, node, *args):
        self.steps.append(["ip", "-n", self.ns(node)] + list(args))

    def veth(self, a, if_a, b, if_b):
        self.ip(a, "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", self.ns(b))

    def address(self, node, ifname, cidr):
        # An IPv6 address is usable at once: no duplicate-address probe delays the traffic.
        self.ip(node, "addr", "add", cidr, "dev", ifname, *(["nodad"] if ":" in cidr else []))
        self.ip(node, "link", "set", ifname, "up")

    def lan_member(self, node, address, address6=None):
        """A port of the server's network; address may be None for an IPv6-only node."""
        self.lan_ports += 1
        port = "v%d" % self.lan_ports
        self.veth("lan", port, node, "eth0")
        self.ip("lan", "link", "set", port, "master", "br0", "up")
        if address:
            self.address(node, "eth0", address + "/24")
        if address6:
            self.address(node, "eth0", address6 + "/64")

    def inner_subnet(self, router, bridge, router_cidr, members):
        """A bridge in router's namespace holding router_cidr, with one veth to each (node, cidr)."""
        self.ip(router, "link", "add", bridge, "type", "bridge")
        self.address(router, bridge, router_cidr)
        for index, (node, cidr) in enumerate(members):
            port = "%sp%d" % (bridge, index)
            self.veth(router, port, node, "eth0")
            self.ip(router, "link", "set", port, "master", bridge, "up")
            self.address(node, "eth0", cidr)

    def fact(self, address, role, node, visible, detail=""):
        self.truth.append({"address": address, "role": role, "node": node, "ttl": self.nodes[node]["ttl"],
                           "visible": 1 if visible else 0, "detail": detail})


def user_agents(rng, versions=range(118, 124)):
    """Two pools of distinct User-Agent values, in a seeded order: Windows browsers for hosts with the
    default TTL 128, the rest for 64."""
    def pool(templates):
        values = [t.format(v=v, s=v - 104) for t in templates for v in versions]
        rng.shuffle(values)
        return values
    return {128: pool(WINDOWS_UAS), 64: pool(UNIX_UAS)}


def mixed_ttls(rng, count):
    """count default TTLs with both 64 and 128 among them (count >= 2), in a seeded order."""
    ttls = [64, 128] + [rng.choice((64, 128)) for _ in range(count - 2)]
    rng.shuffle(ttls)
    return ttls


def plan_network(prefix, seed, scenario):
    rng = random.Random(seed)
    uas = user_agents(rng)
    net = Network(prefix)
    net.node("lan")
    # Without multicast snooping the bridge floods IPv6's neighbour solicitations to every port, as a
    # plain switch does, whether or not a listener report went by.
    net.ip("lan", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
    net.ip("lan", "link", "set", "br0", "up")

    net.node("server", ipv6=scenario == "full")
    net.lan_member("server", SERVER, SERVER6 if scenario == "full" else None)
    net.fact(SERVER, "server", "server", True, "Apache httpd, UDP sink, the watch's interface")

    # The second part's browsers: versions of their own, so that none is also a browser of the first.
    more_uas = user_agents(random.Random("more-agents-%d" % seed), range(100, 118))

    def host(node, ttl, profile, visible_as, uses_proxy=None, server=SERVER, more=False):
        """more: a host of the network's second part, whose plan comes from a generator of its own."""
        net.hosts[node] = {"ttl": ttl, "ua": (more_uas if more else uas)[ttl].pop(), "profile": profile,
                           "visible_as": visible_as, "proxy": uses_proxy, "server": server, "more": more}

    def plain(node, address, ttl, profile, uses_proxy=None):
        net.node(node, ttl)
        net.lan_member(node, address)
        host(node, ttl, profile, address, uses_proxy)
        net.fact(address, "plain", node, True, "profile " + profile + (", some requests through the proxy"
                                                                          if uses_proxy else ""))

    def nat(node, wan, index, ttls, profiles, rewrite=False, more=False, attached=False, visible=True, detail=""):
        """attached: the caller joins the NAT's eth0 elsewhere than the server's network (behind routers,
        behind another NAT) and routes it; visible: whether the server sees wan itself."""
        net.node(node, 64, forward=True)
        if not attached:
            net.lan_member(node, wan)
        inner_net = "198.18.%d" % index
        members = []
        for k, (ttl, profile) in enumerate(zip(ttls, profiles)):
            inner = "%s-h%d" % (node, k + 1)
            net.node(inner, ttl)
            net.own_ports(inner)
            members.append((inner, "%s.%d/24" % (inner_net, 10 + k)))
            host(inner, ttl, profile, wan, more=more)
        net.inner_subnet(node, "br1", inner_net + ".1/24", members)
        for inner, cidr in members:
            net.ip(inner, "route", "add", LAN_NET, "via", inner_net + ".1")
            if attached:
                net.ip(inner, "route", "add", ROUTED_NET, "via", inner_net + ".1")
        rules = ["table ip testbed {",
                 " chain post { type nat hook postrouting priority srcnat; oifname \"eth0\" masquerade; }"]
        if rewrite:
            rules.append(" chain rewrite_ttl { type filter hook forward priority mangle; oifname \"eth0\" ip ttl set 64; }")
        rules.append("}")
        net.steps.append(["nft-in", net.ns(node), "\n".join(rules) + "\n"])
        role = "ttl-rewriting-nat" if rewrite else "nat"
        inner_text = ", ".join("%d (%s)" % (t, p) for t, p in zip(ttls, profiles))
        net.fact(wan, role if visible else "inner", node, visible,
                 "%d inner: TTL %s%s" % (len(ttls), inner_text, detail))
        net.fact(inner_net + ".1", role, node, False, "inner side")
        for inner, cidr in members:
            net.fact(cidr.split("/")[0], "inner", inner, False, "behind " + node)

    if scenario == "smallest":
        plain("plain1", "198.51.100.10", 64, "light")
        nat("nat1", "198.51.100.21", 1, [128], ["light"])
        return net

    # Plain hosts on the server's network: two of each default TTL. Two of them send some requests
    # through the proxy, and the seed gives two of them a bulk transfer.
    plain_nodes = [("plain1", "198.51.100.10", 64), ("plain2", "198.51.100.11", 64),
                   ("plain3", "198.51.100.12", 128), ("plain4", "198.51.100.13", 128)]
    via_proxy = set(rng.sample([n for n, _, _ in plain_nodes], 2))
    bulky = rng.sample([n for n, _, _ in plain_nodes], 2)
    for node, address, ttl in plain_nodes:
        profile = "browsing"
        if node == bulky[0]:
            profile = "browsing+download"
        elif node == bulky[1]:
            profile = "browsing+upload"
        plain(node, address, ttl, profile, PROXY_LAN if node in via_proxy else None)

    # NAT routers. The one with a single inner host gets a seeded profile: a busy browser, a host that
    # barely talks, or a backup box that only uploads.
    nat("nat1", "198.51.100.21", 1, [rng.choice((64, 128))],
        [rng.choice(("browsing", "light", "upload-only"))])
    nat("nat2", "198.51.100.22", 2, mixed_ttls(rng, 2), ["browsing", rng.choice(("browsing", "browsing+download"))])
    nat("nat3", "198.51.100.23", 3, mixed_ttls(rng, 3),
        ["browsing", "browsing", rng.choice(("browsing", "browsing+download", "light"))])
    nat("nat64", "198.51.100.24", 4, [64, 64], ["browsing", rng.choice(("browsing", "light"))])
    nat("rewriter", "198.51.100.25", 5, mixed_ttls(rng, 2), ["browsing", "browsing"], rewrite=True)
    # A backup box behind a NAT: nothing but bulk uploads, most of it in frames far over 1600 bytes.
    nat("natbulk", "198.51.100.26", 6, [rng.choice((64, 128))], ["upload-only"])

    # Network gear: TTL 255, syslog to the server, no web traffic.
    net.node("gear", 255)
    net.lan_member("gear", "198.51.100.30")
    net.hosts["gear"] = {"ttl": 255, "ua": None, "profile": "syslog", "visible_as": "198.51.100.30",
                         "proxy": None}
    net.fact("198.51.100.30", "gear", "gear", True, "TTL 255, syslog and pings")

    # A host two routed hops away: host -> r2 -> r1 -> the server's network, routing only.
    routed_ttl = rng.choice((64, 128))
    net.node("r1", 64, forward=True)
    net.node("r2", 64, forward=True)
    net.node("routed", routed_ttl)
    net.lan_member("r1", R1_LAN)
    net.veth("r1", "eth1", "r2", "eth0")
    net.address("r1", "eth1", "203.0.113.1/30")
    net.address("r2", "eth0", "203.0.113.2/30")
    net.inner_subnet("r2", "br1", "203.0.113.17/28", [("routed", "203.0.113.20/28")])
    net.ip("r1", "route", "add", ROUTED_NET, "via", "203.0.113.2")
    net.ip("r2", "route", "add", LAN_NET, "via", "203.0.113.1")
    net.ip("routed", "route", "add", LAN_NET, "via", "203.0.113.17")
    net.ip("server", "route", "add", ROUTED_NET, "via", R1_LAN)
    host("routed", routed_ttl, "browsing", "203.0.113.20")
    net.fact(R1_LAN, "router", "r1", True, "plain router, no NAT")
    net.fact("203.0.113.1", "router", "r1", False)
    net.fact("203.0.113.2", "router", "r2", False)
    net.fact("203.0.113.17", "router", "r2", False)
    net.fact("203.0.113.20", "routed", "routed", True, "two routed hops away, TTL %d" % routed_ttl)

    # The forward proxy: tinyproxy on a host with a leg on the server's network and one on its clients'
    # network, which has no route anywhere else.
    net.proxy = True
    net.node("proxy", 64)
    net.lan_member("proxy", PROXY_LAN)
    clients = ["proxy-c%d" % (k + 1) for k in range(rng.choice((2, 3)))]
    client_ttls = mixed_ttls(rng, len(clients))
    for node, ttl in zip(clients, client_ttls):
        net.node(node, ttl)
    net.inner_subnet("proxy", "br1", PROXY_INNER + "/24",
                     [(node, "198.19.0.%d/24" % (10 + k)) for k, node in enumerate(clients)])
    for node, ttl in zip(clients, client_ttls):
        host(node, ttl, "browsing-via-proxy", PROXY_LAN, PROXY_INNER)
    net.fact(PROXY_LAN, "proxy", "proxy", True, "tinyproxy, %d clients of its own and %d plain hosts"
             % (len(clients), len(via_proxy)))
    net.fact(PROXY_INNER, "proxy", "proxy", False, "clients' side")
    for k, node in enumerate(clients):
        net.fact("198.19.0.%d" % (10 + k), "inner", node, False, "client of the proxy")
    net.fact(SERVER6, "server", "server", True, "the server's IPv6 address")

    plan_second_part(net, seed, nat, host)

    # IPv6, drawn from the seed after everything above, so that the IPv4 hosts stay as they were. Two
    # plain IPv6-only hosts, one of each hop limit; a NAT66 router (nftables masquerade in an ip6 nat
    # table) with two inner hosts of mixed hop limits; and the routed host, reached over IPv6 too
    # through the same two routers.
    for node, address, hop in (("plain6a", "2001:db8:100::10", 64), ("plain6b", "2001:db8:100::11", 128)):
        net.node(node, hop, ipv6=True)
        net.lan_member(node, None, address)
        host(node, hop, "browsing", address, server=SERVER6)
        net.fact(address, "plain", node, True, "IPv6 only, hop limit %d, profile browsing" % hop)
    nat66_wan = "2001:db8:100::21"
    net.node("nat66", 64, forward=True, ipv6=True)
    net.lan_member("nat66", None, nat66_wan)
    hops = mixed_ttls(rng, 2)
    members = []
    for k, hop in enumerate(hops):
        inner = "nat66-h%d" % (k + 1)
        net.node(inner, hop, ipv6=True)
        members.append((inner, "2001:db8:66::%d/64" % (10 + k)))
        host(inner, hop, "browsing", nat66_wan, server=SERVER6)
    net.inner_subnet("nat66", "br1", "2001:db8:66::1/64", members)
    for inner, _ in members:
        net.ip(inner, "-6", "route", "add", LAN6_NET, "via", "2001:db8:66::1")
    net.steps.append(["nft-in", net.ns("nat66"),
                      "table ip6 testbed6 {\n"
                      " chain post { type nat hook postrouting priority srcnat; oifname \"eth0\" masquerade; }\n"
                      "}\n"])
    net.fact(nat66_wan, "nat", "nat66", True, "NAT66, 2 inner: hop limit %s (browsing)"
             % ", ".join(str(h) for h in hops))
    for inner, cidr in members:
        net.fact(cidr.split("/")[0], "inner", inner, False, "behind nat66")
    for node in ("r1", "r2", "routed"):
        net.enable_ipv6(node)
    net.address("r1", "eth0", R1_LAN6 + "/64")
    net.address("r1", "eth1", "2001:db8:201::1/64")
    net.address("r2", "eth0", "2001:db8:201::2/64")
    net.address("r2", "br1", "2001:db8:202::1/64")
    net.address("routed", "eth0", "2001:db8:202::20/64")
    net.ip("r1", "-6", "route", "add", ROUTED6_NET, "via", "2001:db8:201::2")
    net.ip("r2", "-6", "route", "add", LAN6_NET, "via", "2001:db8:201::1")
    net.ip("routed", "-6", "route", "add", LAN6_NET, "via", "2001:db8:202::1")
    net.ip("server", "-6", "route", "add", ROUTED6_NET, "via", R1_LAN6)
    net.hosts["routed6"] = dict(net.hosts["routed"], server=SERVER6, visible_as="2001:db8:202::20", node="routed")
    net.fact(R1_LAN6, "router", "r1", True, "plain router, no NAT66")
    net.fact("2001:db8:202::20", "routed", "routed", True, "two routed hops away, hop limit %d" % routed_ttl)
    return net


def plan_second_part(net, seed, nat, host):
    """The cases of a busy network, drawn from a generator of their own so that the hosts above keep
    their draws: a busy host of many threads on a lossy link, plain hosts with two browsers of one
    system, an address handed from one machine to another, a NAT of eight inner hosts, a NAT behind a
    NAT, a host with containers behind its own masquerade, a TTL-normalising NAT over alike stacks and
    a NAT behind the routers."""
    rng = random.Random("more-%d" % seed)

    net.node("busy", 64)
    net.lan_member("busy", BUSY)
    host("busy", 64, "busy", BUSY, more=True)
    net.fact(BUSY, "plain", "busy", True, "busy: many connections from many threads, 2 % loss")

    for node, address, ttl in (("twob", TWO_BROWSERS, 64), ("twobw", TWO_BROWSERS_WINDOWS, 128)):
        net.node(node, ttl)
        net.lan_member(node, address)
        host(node, ttl, "browsing-two", address, more=True)
        pool = WINDOWS_UAS if ttl == 128 else UNIX_UAS[:2]
        net.hosts[node]["uas"] = [t.format(v=120 + k, s=16) for k, t in enumerate(pool[:2])]
        net.fact(address, "plain", node, True, "two browsers of one system, TTL %d" % ttl)

    # One address, two machines in turn: hand-a (64) until its plan is done, then hand-b (128).
    first, second = rng.sample([64, 128], 2)
    for node, ttl in (("hand-a", first), ("hand-b", second)):
        net.node(node, ttl)
        net.lan_member(node, HANDED_OVER if node == "hand-a" else None)
        net.ip(node, "link", "set", "eth0", "up")
        host(node, ttl, "browsing", HANDED_OVER, more=True)
    net.handover = ("hand-a", "hand-b", HANDED_OVER)
    net.fact(HANDED_OVER, "reused", "hand-a", True, "handed from a machine of TTL %d to one of %d mid-capture"
             % (first, second))

    nat("nat8", "198.51.100.64", 8, [rng.choice((64, 128)) for _ in range(8)],
        [rng.choice(("browsing", "light")) for _ in range(8)], more=True, detail=", 2 % loss")

    # A NAT behind a NAT: natnat's inner network holds a host of its own and a second NAT with two.
    nat("natnat", "198.51.100.65", 9, [rng.choice((64, 128))], ["browsing"], more=True,
        detail=" and an inner NAT of 2, 2 % loss")
    nat("natnat-in", "198.18.9.20", 10, mixed_ttls(rng, 2), ["browsing", "browsing"], more=True, attached=True,
        visible=False, detail=", behind natnat")
    net.ip("natnat", "link", "add", "br1p9", "type", "veth", "peer", "name", "eth0", "netns", net.ns("natnat-in"))
    net.ip("natnat", "link", "set", "br1p9", "master", "br1", "up")
    net.address("natnat-in", "eth0", "198.18.9.20/24")
    net.ip("natnat-in", "route", "add", LAN_NET, "via", "198.18.9.1")

    # A host that browses itself and runs two containers behind its own masquerade.
    nat("boxes", "198.51.100.66", 11, [64, 64], ["browsing", "light"], more=True,
        detail=", and traffic of its own")
    host("boxes", 64, "browsing", "198.51.100.66", more=True)

    # A TTL-normalising NAT over two alike stacks: the same TTL and SYNs, only the port counters differ.
    nat("normaliser", "198.51.100.67", 12, [64, 64], ["browsing", "browsing"], rewrite=True, more=True,
        detail=", alike stacks")

    # A NAT behind the two routers, beside the routed host.
    nat("farnat", "203.0.113.21", 13, mixed_ttls(rng, 2), ["browsing", "browsing"], more=True, attached=True,
        detail=", behind the routers")
    net.ip("r2", "link", "add", "br1p1", "type", "veth", "peer", "name", "eth0", "netns", net.ns("farnat"))
    net.ip("r2", "link", "set", "br1p1", "master", "br1", "up")
    net.address("farnat", "eth0", "203.0.113.21/28")
    net.ip("farnat", "route", "add", LAN_NET, "via", "203.0.113.17")

    net.steps.append(["nft-in", net.ns("server"),
                      "table inet testbed_loss {\n chain in { type filter hook input priority -10; "
                      "ip saddr { %s } meta l4proto tcp numgen random mod %d == 0 drop; }\n}\n"
                      % (", ".join(LOSSY), LOSS_ONE_IN)])


# ---- traffic plans -------------------------------------------------------------------------------

def traffic_plan(rng, host):
    """The steps of one host: fixed counts drawn from the seed, in a seeded order."""
    ua, profile = host["ua"], host["profile"]
    agents = host.get("uas") or [ua]  # a host with several browsers takes them in turn
    server = host.get("server", SERVER)
    direct = "http://[%s]" % server if ":" in server else "http://%s" % server
    steps = []

    def http(count, proxy=None):
        for _ in range(count):
            page = "%s/page%d.html" % (direct, rng.randint(1, SERVER_PAGES))
            referer = direct + "/index.html" if rng.random() < 0.5 else None
            steps.append({"do": "http", "url": page, "ua": agents[len(steps) % len(agents)], "referer": referer,
                          "proxy": "http://%s:%d" % (proxy, PROXY_PORT) if proxy else None})

    def dns(count):
        for _ in range(count):
            steps.append({"do": "dns", "server": server, "name": "host%d.example" % rng.randint(1, 50)})

    if profile == "busy":
        # Many short connections from many threads at once, and some browsing beside them.
        steps.append({"do": "burst", "url": "%s/page%d.html" % (direct, rng.randint(1, SERVER_PAGES)), "ua": ua,
                      "count": rng.randint(150, 250), "threads": 16})
        http(rng.randint(2, 4))
        dns(rng.randint(2, 4))
    elif profile == "syslog":
        for k in range(rng.randint(15, 40)):
            steps.append({"do": "syslog", "server": server, "text": "<134>gear: interface ge-0/0/%d up" % k})
        steps.append({"do": "ping", "server": server, "count": 3})
    elif profile == "light":
        http(1)
        dns(1)
        steps.append({"do": "ping", "server": server, "count": 1})
    elif profile == "upload-only":
        for _ in range(2):
            steps.append({"do": "upload", "server": server, "bytes": BULK_BYTES})
        steps.append({"do": "ping", "server": server, "count": 2})
    elif profile == "browsing-via-proxy":
        http(rng.randint(3, 6), host["proxy"])
        steps.append({"do": "ping", "server": host["proxy"], "count": 2})
    else:
        http(rng.randint(4, 8) + (4 if len(agents) > 1 else 0))
        dns(rng.randint(2, 5))
        steps.append({"do": "ping", "server": server, "count": rng.randint(2, 3)})
        if host["proxy"]:
            http(rng.randint(2, 3), host["proxy"])
        if profile.endswith("+download"):
            steps.append({"do": "http", "url": direct + "/bulk.bin", "ua": ua, "referer": None, "proxy": None})
        if profile.endswith("+upload"):
            steps.append({"do": "upload", "server": server, "bytes": BULK_BYTES})
    rng.shuffle(steps)
    paced = []
    for step in steps:
        paced.append(step)
        paced.append({"do": "pause", "ms": rng.randint(0, 300)})
    return paced


# ---- making and removing the network -------------------------------------------------------------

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


# ---- the server's programs ----------------------------------------------------------------------

def apache_config(root, ipv6):
    modules = "/usr/lib/apache2/modules"
    return "\n".join([
        'ServerRoot "%s"' % root,
        "ServerName %s" % SERVER,
        "Listen %s:80" % SERVER] + (["Listen [%s]:80" % SERVER6] if ipv6 else []) + [
        "LoadModule mpm_event_module %s/mod_mpm_event.so" % modules,
        "LoadModule authz_core_module %s/mod_authz_core.so" % modules,
        '<Directory "%s/htdocs">' % root,
        "  Require all granted",
        "</Directory>",
        'PidFile "%s/httpd.pid"' % root,
        'DefaultRuntimeDir "%s"' % root,
        "Mutex file:%s default" % root,
        'ErrorLog "%s/error.log"' % root,
        'DocumentRoot "%s/htdocs"' % root,
        "HostnameLookups Off",
        'LogFormat "%h %l %u %t \\"%r\\" %>s %b \\"%{Referer}i\\" \\"%{User-Agent}i\\"" combined',
        'CustomLog "%s/access.log" combined' % root,
        "User nobody",
        "Group nogroup",
        ""])


def tinyproxy_config(root):
    return "\n".join([
        "User nobody", "Group nogroup", "Port %d" % PROXY_PORT, "Timeout 30",
        'LogFile "%s/tinyproxy.log"' % root, 'PidFile "%s/tinyproxy.pid"' % root, "LogLevel Warning",
        "MaxClients 50", "Allow 198.19.0.0/24", "Allow " + LAN_NET, "ViaProxyName \"proxy\"", ""])


def listening(net, node, port):
    out = subprocess.run(["ip", "netns", "exec", net.ns(node), "ss", "-Hltn"], capture_output=True,
                         text=True).stdout
    return any(line.split()[3].endswith(":%d" % port) for line in out.splitlines() if len(line.split()) > 3)


def wait_for(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("%s within %d s" % (what, seconds))


class Processes:
    """The long-running programs of a run, each started in a namespace and stopped by its own id."""

    def __init__(self):
        self.running = []

    def start(self, net, node, argv, err_path, stdout=None):
        """Standard error (and standard output unless given: a path or PIPE) goes to err_path."""
        err = open(err_path, "wb")
        out = open(stdout, "wb") if isinstance(stdout, str) else None
        proc = subprocess.Popen(["ip", "netns", "exec", net.ns(node)] + argv, stdin=subprocess.DEVNULL,
                                stdout=out or (stdout if stdout is not None else err), stderr=err)
        if out:
            out.close()
        proc.log = err
        self.running.append(proc)
        return proc

    def stop(self, proc, seconds=10):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(seconds)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.log.close()
        if proc in self.running:
            self.running.remove(proc)
        return proc.returncode

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc, 5)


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
    """p0f on the recording: the client addresses of which it logs a host change (its sign of several
    machines behind one address, from the timestamps, ports, TTLs and systems it sees change)."""
    command = ["p0f", "-r", capture, "-o", log_path]
    if os.path.exists(log_path):
        os.remove(log_path)
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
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
    return {"command": "p0f -r server.pcap -o p0f.log", "exit": result.returncode, "listed": sorted(listed),
            "stderr": result.stderr.strip()[-2000:]}


def scan_listed(lines):
    return [line.rsplit(" - ", 1)[0] for line in lines]


# The report's verdicts that say an address hides others.
REPORT_FOUND = ("nat", "proxy")


def report_listed(lines):
    """The addresses of report's JSON Lines whose verdict says they hide others."""
    listed = []
    for line in lines:
        row = json.loads(line)
        if row.get("verdict") in REPORT_FOUND:
            listed.append(row["address"])
    return listed


def run(args):
    prefix = PREFIX_BASE + str(os.getpid())
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)
    stale = testbed_namespaces()
    if stale:
        log("removing %d namespaces of earlier runs that are gone" % len(stale))
        remove_namespaces(stale)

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

        www = os.path.join(work, "apache")
        os.makedirs(os.path.join(www, "htdocs"))
        with open(os.path.join(www, "httpd.conf"), "w") as f:
            f.write(apache_config(www, net.nodes["server"]["ipv6"]))
        for k in range(1, SERVER_PAGES + 1):
            with open(os.path.join(www, "htdocs", "page%d.html" % k), "w") as f:
                f.write("<p>page %d</p>\n" % k * (20 * k))
        with open(os.path.join(www, "htdocs", "index.html"), "w") as f:
            f.write("<p>index</p>\n")
        with open(os.path.join(www, "htdocs", "bulk.bin"), "wb") as f:
            f.truncate(BULK_BYTES)
        apache = procs.start(net, "server", ["/usr/sbin/apache2", "-d", www, "-f", www + "/httpd.conf",
                                             "-DFOREGROUND"], os.path.join(work, "httpd.out"))
        procs.start(net, "server", [sys.executable, os.path.join(HERE, "sink.py"), SERVER] +
                    ([SERVER6] if net.nodes["server"]["ipv6"] else []), os.path.join(work, "sink.out"))
        wait_for(lambda: listening(net, "server", 80) and listening(net, "server", 9000),
                 "Apache and the sinks listening")
        if net.proxy:
            proxy_dir = os.path.join(work, "tinyproxy")
            os.makedirs(proxy_dir)
            os.chmod(proxy_dir, 0o777)
            with open(os.path.join(proxy_dir, "tinyproxy.conf"), "w") as f:
                f.write(tinyproxy_config(proxy_dir))
            procs.start(net, "proxy", ["tinyproxy", "-d", "-c", proxy_dir + "/tinyproxy.conf"],
                        os.path.join(work, "tinyproxy.out"))
            wait_for(lambda: listening(net, "proxy", PROXY_PORT), "tinyproxy listening")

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
        time.sleep(1.5)  # the watches open their captures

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
        time.sleep(1.0)  # the last datagrams reach the captures

        for name, (live_args, out_path, proc) in live.items():
            code = procs.stop(proc, 15)
            with open(out_path) as f:
                lines = f.read().split("\n")[:-1]
            with open(out_path + ".err") as f:
                err = f.read().strip()
            results["methods"][name] = {
                "command": "ip netns exec %s-server kelvane-cli %s" % (prefix, " ".join(live_args)),
                "exit": code, "listed": lines, "stderr": err}
        for name, (report_args, report_out, proc) in reports.items():
            code = procs.stop(proc, 15)
            with open(report_out) as f:
                report_lines = f.read().split("\n")[:-1]
            with open(report_out + ".err") as f:
                err = f.read().strip()
            results["methods"][name] = {
                "command": "ip netns exec %s-server kelvane-cli %s" % (
                    prefix, " ".join(report_args).replace(os.path.join(www, "access.log"), "access.log")),
                "exit": code, "listed": report_listed(report_lines), "stderr": err}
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


def write_truth(net, path):
    with open(path, "w") as f:
        f.write("address\trole\tnode\tttl\tvisible\tdetail\n")
        for row in net.truth:
            f.write("%(address)s\t%(role)s\t%(node)s\t%(ttl)d\t%(visible)d\t%(detail)s\n" % row)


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
