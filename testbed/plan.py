"""The plan of a testbed run, made from its seed before anything is made: the network's nodes, links,
addresses and roles, each host's traffic, and the ground truth written from the same data."""
import random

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
BULK_BYTES = 8 << 20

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


def write_truth(net, path):
    with open(path, "w") as f:
        f.write("address\trole\tnode\tttl\tvisible\tdetail\n")
        for row in net.truth:
            f.write("%(address)s\t%(role)s\t%(node)s\t%(ttl)d\t%(visible)d\t%(detail)s\n" % row)
