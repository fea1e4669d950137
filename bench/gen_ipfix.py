#!/usr/bin/env python3
"""Writes an IPFIX file (RFC 5655: messages one after another) of RECORDS flow records from SOURCES
source addresses, deterministic for a seed: 30 records a message, one template first; TTLs mostly 64
and 128, a tenth one hop below (63, 127), flows of 1 to 20 packets.

Usage: gen_ipfix.py RECORDS SOURCES OUT [SEED]
"""
import random
import struct
import sys


def main():
    records, sources, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    fields = [(8, 4), (12, 4), (4, 1), (7, 2), (11, 2), (2, 4), (1, 4), (52, 1), (53, 1), (152, 8), (153, 8)]
    body = struct.pack(">HH", 256, len(fields)) + b"".join(struct.pack(">HH", e, n) for e, n in fields)
    template = struct.pack(">HH", 2, len(body) + 4) + body
    start_ms = 1_766_000_000_000
    record = struct.Struct(">IIBHHIIBBQQ")
    # A pool of records drawn once and cycled: the generator stays fast, the flows still vary.
    pool = []
    for i in range(4096):
        ttl = rng.choice((64, 64, 64, 128, 128, 128, 64, 128, 63, 127))
        packets = rng.randint(1, 20)
        pool.append((ttl, packets, rng.randint(1024, 65535), rng.choice((6, 6, 17))))
    with open(out, "wb") as f:
        def message(sets, t):
            f.write(struct.pack(">HHIII", 10, len(sets) + 16, t // 1000, 0, 1) + sets)
        message(template, start_ms)
        n = 0
        while n < records:
            count = min(30, records - n)
            parts = []
            t = start_ms + n // 100
            for k in range(count):
                ttl, packets, port, proto = pool[(n + k) % len(pool)]
                src = 0x0A000000 + ((n + k) * 2654435761) % sources
                parts.append(record.pack(src, 0xC6336401, proto, port, 443, packets, packets * 80, ttl, ttl, t, t + 50))
            data = b"".join(parts)
            message(struct.pack(">HH", 256, len(data) + 4) + data, t)
            n += count


if __name__ == "__main__":
    main()
