#!/usr/bin/env python3
"""Writes the golden tests' hand-made inputs into this folder: nat.pcap, nat.log, odd.log, json.log,
fwd.log, flows.ipfix, flows.argus.csv, and the logs known by name: iis.log, http.log, eve.json, alb.log,
haproxy.log.

usage: make_inputs.py

The files are committed; this script says how they were made and makes them again byte for byte
(nothing in it is random). lan.pcap and access.log come from the benchmark generators instead:
  gen_pcap.py 2000 7 lan.pcap; gen_access_log.py 1000 7 access.log  (in shared/bench)

nat.pcap is a small link with a story per source, so that each reason of the report has a row:
  192.168.1.10  a NAT: a Linux machine (TTL 63, timestamps, its own clock and port counter) and a
                Windows machine (TTL 127, no timestamps, ports of their own) behind one address
  192.168.1.20  a plain Linux host (TTL 64), one clock, one port counter; one SYN sent twice
  192.168.1.30  a host one router away (TTL 63 only)
  10.9.9.9      a host far away that sends a few datagrams
  192.168.1.1   the server that answers (SYN-ACKs, TTL 64)
  2001:db8::10  an IPv6 source with hop limit 63
ARP frames name the MAC addresses of .10, .20 and .1, so those are on the link.

flows.ipfix holds flow records of the same story as an exporter sends them: a template, an options
record of 1-in-2 sampling, then the NAT's flows (TTL 63 and 127; one flow with minimum 63 and maximum
64), the plain host's, the routed host's, a flow without TTL and an IPv6 flow; a data set before its
template, and a withdrawn template whose data is dropped. flows.argus.csv is what ra prints of them
(-n -u -c , -s stime saddr daddr proto sport dport sttl pkts), argus's management record included.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
EPOCH = 1_766_000_000  # seconds: an arbitrary moment far from zero

MAC = {
    "192.168.1.1": bytes.fromhex("02000000000a"),
    "192.168.1.10": bytes.fromhex("02000000000b"),
    "192.168.1.20": bytes.fromhex("02000000000c"),
    "192.168.1.30": bytes.fromhex("02000000000d"),  # the router's, as a routed host's frames carry
    "10.9.9.9": bytes.fromhex("02000000000d"),
}
SERVER_MAC = MAC["192.168.1.1"]


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def fold(total):
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    return fold(sum(struct.unpack(">%dH" % (len(data) // 2), data)))


LINUX_OPTS = "linux"
WINDOWS_OPTS = "windows"


def tcp_options(kind, tsval):
    if kind == LINUX_OPTS:  # MSS, SACK permitted, timestamps, NOP, window scale 7
        return (b"\x02\x04\x05\xb4\x04\x02\x08\x0a" + struct.pack(">II", tsval, 0) + b"\x01\x03\x03\x07")
    if kind == WINDOWS_OPTS:  # MSS, NOP, window scale 8, NOP, NOP, SACK permitted
        return b"\x02\x04\x05\xb4\x01\x03\x03\x08\x01\x01\x04\x02"
    return b""


def ipv4(src, dst, ttl, proto, ident, payload):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, ttl, proto, 0,
                         ip4(src), ip4(dst))
    header = header[:10] + struct.pack(">H", checksum(header)) + header[12:]
    return header + payload


def tcp(src, dst, sport, dport, seq, ack, flags, window, options):
    pseudo_len = 20 + len(options)
    segment = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, (pseudo_len // 4) << 4, flags, window, 0, 0)
    segment += options
    pseudo = ip4(src) + ip4(dst) + struct.pack(">BBH", 0, 6, len(segment))
    return segment[:16] + struct.pack(">H", checksum(pseudo + segment)) + segment[18:]


def udp(src, dst, sport, dport, payload):
    segment = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = ip4(src) + ip4(dst) + struct.pack(">BBH", 0, 17, len(segment))
    value = checksum(pseudo + segment) or 0xFFFF
    return segment[:6] + struct.pack(">H", value) + segment[8:]


class Capture:
    def __init__(self):
        self.records = []

    def frame(self, t, src_mac, dst_mac, ethertype, payload):
        self.records.append((t, src_mac, dst_mac, ethertype, payload))

    def write(self, path):
        out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, src_mac, dst_mac, ethertype, payload in sorted(self.records, key=lambda r: r[0]):
            data = dst_mac + src_mac + struct.pack(">H", ethertype) + payload
            sec = EPOCH + int(t)
            usec = int(round((t - int(t)) * 1_000_000))
            out += struct.pack("<IIII", sec, usec, len(data), len(data)) + data
        with open(path, "wb") as f:
            f.write(out)


def arp(cap, t, address):
    mac = MAC[address]
    body = struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip4(address) + b"\0" * 6 + ip4("192.168.1.1")
    cap.frame(t, mac, b"\xff" * 6, 0x0806, body)


def make_nat_pcap():
    cap = Capture()
    for i, address in enumerate(("192.168.1.1", "192.168.1.10", "192.168.1.20")):
        arp(cap, 0.1 + i * 0.01, address)
    server = "192.168.1.1"

    def connection(t, src, ttl, sport, opts, tsbase, ident, dport=443, repeat=False):
        seq = (sport * 7919) & 0xFFFFFFFF
        tsval = tsbase + int(t * 1000)
        syn = tcp(src, server, sport, dport, seq, 0, 0x02, 64240, tcp_options(opts, tsval))
        cap.frame(t, MAC[src], SERVER_MAC, 0x0800, ipv4(src, server, ttl, 6, ident, syn))
        if repeat:  # the same SYN again a second later, as a lost one is sent again
            cap.frame(t + 1.0, MAC[src], SERVER_MAC, 0x0800, ipv4(src, server, ttl, 6, ident + 1, syn))
        synack = tcp(server, src, dport, sport, 1000 + sport, seq + 1, 0x12, 65160,
                     tcp_options(LINUX_OPTS, 500000 + int(t * 1000)))
        cap.frame(t + 0.001, SERVER_MAC, MAC[src], 0x0800, ipv4(server, src, 64, 6, 0, synack))
        ack = tcp(src, server, sport, dport, seq + 1, 1001 + sport, 0x10, 502, b"")
        cap.frame(t + 0.002, MAC[src], SERVER_MAC, 0x0800, ipv4(src, server, ttl, 6, ident + 2, ack))

    # The NAT's two machines, interleaved over 40 seconds.
    for k in range(12):
        connection(1.0 + k * 3.0, "192.168.1.10", 63, 40000 + k, LINUX_OPTS, 7_000_000, 100 + k * 3)
        connection(2.5 + k * 3.0, "192.168.1.10", 127, 50000 + 2 * k, WINDOWS_OPTS, 0, 9000 + k * 3)
    # The plain host; its fourth SYN is sent twice.
    for k in range(10):
        connection(1.7 + k * 4.0, "192.168.1.20", 64, 33000 + k, LINUX_OPTS, 3_000_000, 200 + k * 3,
                   repeat=(k == 3))
    # A host behind one router: DNS queries.
    for k in range(15):
        src = "192.168.1.30"
        payload = udp(src, server, 5300 + k, 53, b"\0" * 20)
        cap.frame(3.3 + k * 2.5, MAC[src], SERVER_MAC, 0x0800, ipv4(src, server, 63, 17, 300 + k, payload))
    # A far host with a few datagrams.
    for k in range(3):
        src = "10.9.9.9"
        payload = udp(src, server, 6000, 123, b"\0" * 48)
        cap.frame(5.0 + k * 10.0, MAC[src], SERVER_MAC, 0x0800, ipv4(src, server, 52, 17, 400 + k, payload))
    # An IPv6 source, hop limit 63, UDP to port 53.
    src6 = bytes.fromhex("20010db8000000000000000000000010")
    dst6 = bytes.fromhex("20010db8000000000000000000000001")
    for k in range(12):
        body = struct.pack(">HHHH", 7000 + k, 53, 8 + 12, 0) + b"\0" * 12
        pseudo = src6 + dst6 + struct.pack(">IxxxB", len(body), 17)
        body = body[:6] + struct.pack(">H", checksum(pseudo + body) or 0xFFFF) + body[8:]
        header = struct.pack(">IHBB16s16s", 0x60000000, len(body), 17, 63, src6, dst6)
        cap.frame(4.0 + k * 3.0, MAC["192.168.1.30"], SERVER_MAC, 0x86DD, header + body)
    cap.write(os.path.join(HERE, "nat.pcap"))


def combined(client, agent, second, path="/"):
    return (f'{client} - - [01/Mar/2024:10:{second // 60:02d}:{second % 60:02d} +0000] "GET {path} HTTP/1.1" '
            f'200 512 "-" "{agent}"')


CHROME_WIN = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36")
FIREFOX_LINUX = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
CHROME_LINUX = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
                "Safari/537.36")


def make_logs():
    lines = []
    for k in range(6):
        lines.append(combined("192.168.1.10", CHROME_WIN if k % 2 else FIREFOX_LINUX, k))
        lines.append(combined("192.168.1.20", FIREFOX_LINUX, k + 10))
    lines.append(combined("192.168.1.20", CHROME_LINUX, 30))
    lines.append(combined("2001:db8::10", FIREFOX_LINUX, 31))
    lines.append(combined("2001:db8::10", CHROME_LINUX, 32))
    with open(os.path.join(HERE, "nat.log"), "w", newline="") as f:
        f.write("\n".join(lines) + "\n")

    # The edges of a line under the default rule, one or more per line.
    odd = [
        combined("10.0.0.1", "UA-one", 1).encode(),
        combined("10.0.0.1", "ua-ONE", 2).encode(),  # differs in case only
        combined("10.0.0.1", 'UA \\"quoted\\" two', 3).encode(),  # an escaped quote inside
        b"10.0.0.2",  # no blank at all
        b"10.0.0.3 no quote on this line",
        combined("10.0.0.2", "UA-one", 4).encode() + b"\r",  # CR LF
        combined("10.0.0.2", "UA-two", 5).encode() + b"\r",
        b"",  # an empty line
        combined("10.0.0.2", "", 6).encode(),  # the empty browser
        combined("", "UA-one", 7).encode(),  # the empty address
        combined("10.0.0.4", "UA-one", 8).encode() + b"\0\0tail after NULs",
        combined("10.0.0.4", "UA-" + "x" * 3000, 9).encode(),  # a long line
        combined("10.0.0.4", "UA-one", 10).encode(),
        combined("2001:db8::4", "UA-one", 11).encode(),
        combined("2001:db8::4", "UA-two", 12).encode(),
        "10.0.0.5 - - [01/Mar/2024:10:00:13 +0000] \"GET /caf\u00e9 HTTP/1.1\" 200 1 \"-\" \"UA-\u00e9\"".encode(),
        "10.0.0.5 - - [01/Mar/2024:10:00:14 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"UA-\u00e9\"".encode("latin-1"),
    ]
    with open(os.path.join(HERE, "odd.log"), "wb") as f:
        f.write(b"\n".join(odd))  # the last line has no line break

    json_lines = [
        '{"time":"2024-03-01T10:00:00Z","remote_addr":"10.1.0.1","http_user_agent":"UA-a"}',
        '{"time":"2024-03-01T10:00:01Z","remote_addr":"10.1.0.1","http_user_agent":"UA-b"}',
        '{"time":"2024-03-01T10:00:02Z","remote_addr":"10.1.0.2","http_user_agent":"UA-\\u00e9 \\"q\\""}',
        '{"time":"2024-03-01T10:00:03Z","remote_addr":"10.1.0.2","http_user_agent":"UA-a"}',
        '{"time":"2024-03-01T10:00:04Z","remote_addr":"10.1.0.3"}',
        'not json at all',
        '{"time":"2024-03-01T10:00:05Z","remote_addr":"10.1.0.3","http_user_agent":"UA-a"',
    ]
    with open(os.path.join(HERE, "json.log"), "w", newline="") as f:
        f.write("\n".join(json_lines) + "\n")

    # Behind a proxy: the last field is X-Forwarded-For.
    forwarded = [
        combined("10.0.0.9", "UA-a", 1) + ' "203.0.113.5"',
        combined("10.0.0.9", "UA-b", 2) + ' "203.0.113.5, 10.0.0.8"',
        combined("10.0.0.9", "UA-a", 3) + ' "198.51.100.7"',
        combined("192.0.2.50", "UA-c", 4) + ' "203.0.113.5"',  # not a trusted proxy: its own address counts
        combined("192.0.2.50", "UA-d", 5) + ' "-"',
    ]
    with open(os.path.join(HERE, "fwd.log"), "w", newline="") as f:
        f.write("\n".join(forwarded) + "\n")


def make_flows():
    def fields(items):
        return b"".join(struct.pack(">HH", e, n) for e, n in items)

    def flowset(set_id, body):
        return struct.pack(">HH", set_id, len(body) + 4) + body

    def message(sets, t):
        return struct.pack(">HHIII", 10, len(sets) + 16, t, 0, 1) + sets

    v4 = [(8, 4), (12, 4), (4, 1), (7, 2), (11, 2), (2, 4), (52, 1), (53, 1), (152, 8), (153, 8)]
    v6 = [(27, 16), (28, 16), (4, 1), (7, 2), (11, 2), (2, 4), (192, 1), (152, 8), (153, 8)]
    no_ttl = [(8, 4), (12, 4), (4, 1), (2, 4)]

    def rec4(src, sport, packets, low, high, second):
        ms = (EPOCH + second) * 1000
        return (ip4(src) + ip4("192.168.1.1") + struct.pack(">BHHIBBQQ", 6, sport, 443, packets, low, high, ms,
                                                             ms + 400))

    def rec6(second):
        ms = (EPOCH + second) * 1000
        return (bytes.fromhex("20010db8000000000000000000000010") + bytes.fromhex("20010db8000000000000000000000001")
                + struct.pack(">BHHIBQQ", 17, 5353, 53, 4, 63, ms, ms + 10))

    templates = flowset(2, struct.pack(">HH", 256, len(v4)) + fields(v4) + struct.pack(">HH", 257, len(v6)) + fields(v6)
                        + struct.pack(">HH", 258, len(no_ttl)) + fields(no_ttl))
    sampling = flowset(3, struct.pack(">HHH", 300, 2, 1) + fields([(149, 4), (305, 4)])) + flowset(300, struct.pack(">II", 1, 2))
    nat = b"".join([rec4("192.168.1.10", 40000 + i, 3, 63, 63, i) for i in range(4)]
                   + [rec4("192.168.1.10", 50000 + i, 2, 127, 127, i) for i in range(3)]
                   + [rec4("192.168.1.10", 41000, 4, 63, 64, 5)])
    plain = b"".join(rec4("192.168.1.20", 42000, 10, 64, 64, i) for i in range(2))
    routed = b"".join(rec4("192.168.1.30", 43000 + i, 5, 63, 63, i) for i in range(2))
    with open(os.path.join(HERE, "flows.ipfix"), "wb") as f:
        f.write(message(flowset(256, plain), EPOCH))  # before its template: held, then read
        f.write(message(templates + sampling, EPOCH))
        f.write(message(flowset(256, nat + routed) + flowset(257, rec6(1)), EPOCH + 1))
        f.write(message(flowset(258, ip4("10.9.9.9") + ip4("192.168.1.1") + struct.pack(">BI", 17, 7)), EPOCH + 2))
        f.write(message(flowset(2, struct.pack(">HH", 258, 0)), EPOCH + 3))  # withdrawn
        f.write(message(flowset(258, ip4("10.9.9.9") + ip4("192.168.1.1") + struct.pack(">BI", 17, 7)), EPOCH + 4))
    with open(os.path.join(HERE, "flows.argus.csv"), "w", newline="") as f:
        f.write("StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts\n")
        f.write("%d.000000,0,0,man,0,0,,0\n" % EPOCH)
        for i in range(4):
            f.write("%d.000000,192.168.1.10,192.168.1.1,tcp,%d,443,63,3\n" % (EPOCH + i, 40000 + i))
        for i in range(3):
            f.write("%d.000000,192.168.1.10,192.168.1.1,tcp,%d,https,127,2\n" % (EPOCH + i, 50000 + i))
        f.write("%d.000000,192.168.1.20,192.168.1.1,tcp,42000,443,64,20\n" % EPOCH)
        f.write("%d.000000,2001:db8::10,2001:db8::1,udp,5353,domain,63,4\n" % (EPOCH + 1))
def make_named_logs():
    """The logs known by name, each as its server writes it, with a line of another shape."""
    def put(name, lines, end="\n"):
        with open(os.path.join(HERE, name), "w", newline="") as f:
            f.write(end.join(lines) + end)

    put("iis.log", [
        "#Software: Microsoft Internet Information Services 10.0", "#Version: 1.0", "#Date: 2024-03-01 10:00:00",
        "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) "
        "cs(Referer) sc-status sc-substatus sc-win32-status time-taken",
        "2024-03-01 10:00:00 10.0.0.1 GET / - 443 - 10.1.0.1 Mozilla/5.0+(Windows+NT+10.0) - 200 0 0 15",
        "2024-03-01 10:00:01 10.0.0.1 GET / - 443 - 10.1.0.1 curl/8.5.0 - 200 0 0 3",
        "2024-03-01 10:00:02 10.0.0.1 GET /a - 443 - 2001:db8::7 curl/8.5.0 - 404 0 2 3",
        "2024-03-01 10:00:03 10.0.0.1 GET /a - 443",
    ], end="\r\n")
    put("http.log", [
        "#separator \\x09", "#set_separator\t,", "#empty_field\t(empty)", "#unset_field\t-", "#path\thttp",
        "#fields\tts\tuid\tid.orig_h\tid.orig_p\tid.resp_h\tid.resp_p\tmethod\thost\turi\tuser_agent",
        "#types\ttime\tstring\taddr\tport\taddr\tport\tstring\tstring\tstring\tstring",
        "1709287200.1\tC1\t10.1.0.1\t50000\t10.0.0.1\t80\tGET\tx\t/\tBot\\x09v1",
        "1709287200.2\tC2\t10.1.0.1\t50001\t10.0.0.1\t80\tGET\tx\t/\tMozilla/5.0 (X11)",
        "1709287200.3\tC3\t10.1.0.2\t50002\t10.0.0.1\t80\tGET\tx\t/\t-",
        "#close\t2024-03-01-11-00-00",
    ])
    put("eve.json", [
        '{"timestamp":"2024-03-01T10:00:00.000000+0000","event_type":"http","src_ip":"10.1.0.1","src_port":50000,'
        '"dest_ip":"10.0.0.1","dest_port":80,"http":{"hostname":"x","url":"/","http_user_agent":"UA-a"}}',
        '{"timestamp":"2024-03-01T10:00:01.000000+0000","event_type":"dns","src_ip":"10.1.0.1","dns":{"type":"query"}}',
        '{"timestamp":"2024-03-01T10:00:02.000000+0000","event_type":"http","src_ip":"10.1.0.1",'
        '"http":{"http_user_agent":"UA-b"}}',
        '{"timestamp":"2024-03-01T10:00:03.000000+0000","event_type":"http","src_ip":"10.1.0.3","http":{"url":"/"}}',
    ])
    put("alb.log", [
        'https 2024-03-01T10:00:00.000000Z app/lb/50dc6c495c0c9188 10.1.0.1:40000 10.0.0.1:80 0.000 0.001 0.000 '
        '200 200 34 366 "GET https://x:443/ HTTP/1.1" "UA-a" ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 arn:aws:x '
        '"Root=1-1" "x" "-" 0 2024-03-01T10:00:00.000000Z "forward" "-" "-" "10.0.0.1:80" "200" "-" "-"',
        'h2 2024-03-01T10:00:01.000000Z app/lb/50dc6c495c0c9188 2001:db8::1:40001 - -1 -1 -1 503 - 0 0 '
        '"GET https://x:443/ HTTP/2.0" "UA-b" - -',
        'http 2024-03-01T10:00:02.000000Z app/lb/50dc6c495c0c9188 10.1.0.2:40002 10.0.0.1:80 0.000',
    ])
    put("haproxy.log", [
        "Mar  1 10:00:00 lb1 haproxy[1234]: 10.1.0.1:40000 [01/Mar/2024:10:00:00.000] fe be/s1 0/0/0/1/1 200 5 - - "
        '---- 1/1/0/0/0 0/0 {UA-a|www.example.com} {} "GET / HTTP/1.1"',
        "Mar  1 10:00:01 lb1 haproxy[1234]: 10.1.0.1:40001 [01/Mar/2024:10:00:01.000] fe be/s1 0/0/0/1/1 200 5 - - "
        '---- 1/1/0/0/0 0/0 {UA-b|mail.example.com} "GET / HTTP/1.1"',
        "Mar  1 10:00:02 lb1 haproxy[1234]: Proxy fe started.",
    ])


if __name__ == "__main__":
    make_nat_pcap()
    make_logs()
    make_flows()
    make_named_logs()
