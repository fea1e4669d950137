#!/usr/bin/env python3
"""The server's sinks beside Apache: a DNS-like responder on UDP 53, a syslog receiver on UDP 514 and
a TCP receiver on 9000 that reads uploads to the end. Runs in the server's namespace until SIGTERM.

Usage: sink.py ADDRESS [ADDRESS6]      (with ADDRESS6 the same sinks listen on the IPv6 address too)
"""
import signal
import socket
import struct
import sys
import threading


def dns_answer(query: bytes, address: bytes) -> bytes:
    """A response to a standard query: the question echoed and one A record pointing at address (the
    IPv4 one, also when the query came over IPv6)."""
    if len(query) < 12:
        return b""
    ident = query[:2]
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    header = ident + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address
    return header + question + record


def serve_dns(sock: socket.socket, address: bytes) -> None:
    while True:
        data, peer = sock.recvfrom(2048)
        answer = dns_answer(data, address)
        if answer:
            sock.sendto(answer, peer)


def serve_syslog(sock: socket.socket) -> None:
    while True:
        sock.recvfrom(2048)


def read_upload(conn: socket.socket) -> None:
    with conn:
        while conn.recv(1 << 16):
            pass


def serve_uploads(sock: socket.socket) -> None:
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=read_upload, args=(conn,), daemon=True).start()


def main() -> int:
    packed = socket.inet_aton(sys.argv[1])
    for host in sys.argv[1:3]:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        dns = socket.socket(family, socket.SOCK_DGRAM)
        dns.bind((host, 53))
        syslog = socket.socket(family, socket.SOCK_DGRAM)
        syslog.bind((host, 514))
        uploads = socket.socket(family, socket.SOCK_STREAM)
        uploads.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        uploads.bind((host, 9000))
        uploads.listen(64)
        for target, args in ((serve_dns, (dns, packed)), (serve_syslog, (syslog,)), (serve_uploads, (uploads,))):
            threading.Thread(target=target, args=args, daemon=True).start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    return 0


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    sys.exit(main())
