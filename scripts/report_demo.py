#!/usr/bin/env python3
"""Writes the capture and the access log that the HTML report's picture in the README shows: a NAT with
two initial TTLs in bursts, a forward proxy (several browsers, one of them hostile), a plain host,
network gear, routed hosts and a few with too little traffic. Deterministic.

usage: report_demo.py FOLDER   (writes FOLDER/demo.pcap and FOLDER/access.log)
"""
import random
import struct
import sys

random.seed(4)
folder = sys.argv[1]
out = open(folder + '/demo.pcap', 'wb')
out.write(struct.pack('<IHHiIII', 0xa1b23c4d, 2, 4, 0, 0, 65535, 1))
def ip(s): return bytes(int(x) for x in s.split('.'))
frames = []
def add(src, ttl, times, proto=17):
    for t in times: frames.append((t, src, ttl, proto))
base = 1766080800.0
# a NAT: two families at one hop, in bursts
add('192.0.2.10', 63, [random.uniform(0, 60) for _ in range(40)])
add('192.0.2.10', 127, [random.uniform(20, 110) for _ in range(25)])
add('192.0.2.20', 64, [random.uniform(0, 120) for _ in range(30)], 6)
add('192.0.2.30', 255, [random.uniform(0, 120) for _ in range(12)])
add('198.51.100.7', 52, [random.uniform(0, 120) for _ in range(20)], 6)
add('198.51.100.8', 116, [random.uniform(0, 120) for _ in range(18)], 6)
add('192.0.2.40', 128, [random.uniform(0, 120) for _ in range(25)], 6)
add('192.0.2.41', 64, [random.uniform(0, 120) for _ in range(3)])
add('192.0.2.50', 63, [random.uniform(30, 90) for _ in range(14)])
frames.sort()
for t, src, ttl, proto in frames:
    hdr = bytearray(20); hdr[0]=0x45; struct.pack_into('>H', hdr, 2, 48); hdr[8]=ttl; hdr[9]=proto
    hdr[12:16]=ip(src); hdr[16:20]=ip('192.0.2.1')
    pkt = b'\x00'*12 + b'\x08\x00' + bytes(hdr) + b'\x00'*28
    ts = base + t
    out.write(struct.pack('<IIII', int(ts), int((ts % 1) * 1e9), len(pkt), len(pkt))); out.write(pkt)
out.close()
agents = [('192.0.2.20', 'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0', 14),
          ('192.0.2.20', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', 9),
          ('192.0.2.20', '<script>alert(1)</script>', 2),
          ('192.0.2.10', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Safari/604.1', 6),
          ('192.0.2.10', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0', 3),
          ('203.0.113.9', 'curl/7.88.1', 1)]
with open(folder + '/access.log', 'w') as f:
    for a, ua, n in agents:
        for i in range(n):
            f.write(f'{a} - - [18/Dec/2026:10:{i:02d}:00 +0000] "GET / HTTP/1.1" 200 512 "-" "{ua}"\n')
