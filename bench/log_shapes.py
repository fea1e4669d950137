#!/usr/bin/env python3
"""Rewrites a combined access log (gen_access_log.py's) into another shape, deterministically.

usage: log_shapes.py SHAPE INPUT OUTPUT [LINES]
  few      every address one of 16 (10.0.0.0 to 10.0.0.15): a few hosts with many browsers each
  many     each address split into 8 by the line number: about 400,000 addresses, most with few browsers
  long     each User-Agent repeated to about 1,500 bytes (LINES, default 700,000, keeps the file near 1 GB)
The line structure (blank after the address, the User-Agent in the last quotes) stays as it was.
"""
import sys
import zlib


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    shape, src, dst = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) == 5 else (700_000 if shape == "long" else None)
    with open(src, "rb") as fin, open(dst, "wb", buffering=1 << 20) as fout:
        for n, line in enumerate(fin):
            if limit is not None and n >= limit:
                break
            address, rest = line.split(b" ", 1)
            if shape == "few":
                address = b"10.0.0.%d" % (zlib.crc32(address) % 16)
            elif shape == "many":
                address = b"%s.%d" % (address, n % 8)
            elif shape == "long":
                head, agent = rest[:-2].rsplit(b'"', 1)
                agent = (agent + b" ") * (1500 // (len(agent) + 1) + 1)
                rest = head + b'"' + agent[:1500] + b'"\n'
            else:
                sys.exit("unknown shape " + shape)
            fout.write(address + b" " + rest)


if __name__ == "__main__":
    main()
