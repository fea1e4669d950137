#!/usr/bin/env python3
"""Sends the messages of an IPFIX file to HOST:PORT over UDP, one datagram each, at RATE records a
second (0: as fast as it can), and prints the records and datagrams sent and the seconds it took.

Usage: send_ipfix.py FILE HOST PORT RATE
"""
import socket
import struct
import sys
import time


def main():
    path, host, port, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    data = open(path, "rb").read()
    messages = []
    at = 0
    while at + 16 <= len(data):
        length = struct.unpack_from(">H", data, at + 2)[0]
        messages.append(data[at:at + length])
        at += length
    # The record length from the template of the first message: its fields' lengths added up.
    field_count = struct.unpack_from(">H", messages[0], 22)[0]
    record_length = sum(struct.unpack_from(">H", messages[0], 24 + 4 * i + 2)[0] for i in range(field_count))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    records = 0
    begin = time.perf_counter()
    for m in messages:
        s.send(m)
        # A data set's records after the message's and the set's headers; the template message has none.
        if struct.unpack_from(">H", m, 16)[0] >= 256:
            records += (len(m) - 20) // record_length
        if rate > 0:
            due = begin + records / rate
            while time.perf_counter() < due:
                pass
    took = time.perf_counter() - begin
    print(f"{records} {len(messages)} {took:.3f}")


if __name__ == "__main__":
    main()
