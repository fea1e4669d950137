#!/usr/bin/env python3
"""One host's traffic: runs the steps of a plan in order, inside the host's namespace.

Usage: host_traffic.py PLAN.json

The plan is a list of steps, each bounded in count and time (a server may be an IPv6 address, and a
URL's host an IPv6 address in brackets):
  {"do": "http", "url": U, "ua": UA, "proxy": P or null, "referer": R or null}   one curl request
  {"do": "dns", "server": A, "name": N}        one DNS-like query over UDP, waits up to 1 s for the answer
  {"do": "syslog", "server": A, "text": T}     one UDP syslog line
  {"do": "ping", "server": A, "count": C}      C echo requests, 0.2 s apart
  {"do": "upload", "server": A, "bytes": B}    one TCP connection sending B bytes to the upload sink
  {"do": "burst", "url": U, "ua": UA, "count": C, "threads": T}   C requests of U, each on a connection
                                               of its own, from T threads at once (a busy host)
  {"do": "pause", "ms": M}
A failed step is counted and the plan goes on; the counts are printed as one JSON line at the end.
"""
import json
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

STEP_TIMEOUT_S = 10


def dns_query(server: str, name: str, ident: int) -> bool:
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    packet = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET6 if ":" in server else socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        s.sendto(packet, (server, 53))
        try:
            return s.recv(2048)[:2] == packet[:2]
        except socket.timeout:
            return False


def syslog_line(server: str, text: str) -> bool:
    with socket.socket(socket.AF_INET6 if ":" in server else socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text.encode(), (server, 514))
    return True


def upload(server: str, count: int) -> bool:
    block = b"\0" * (1 << 16)
    with socket.create_connection((server, 9000), timeout=STEP_TIMEOUT_S) as s:
        left = count
        while left > 0:
            s.sendall(block[:min(left, len(block))])
            left -= min(left, len(block))
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass
    return True


def run(command: list) -> bool:
    try:
        return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=STEP_TIMEOUT_S + 5).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def http(step: dict) -> bool:
    command = ["curl", "-s", "-o", "/dev/null", "--max-time", str(STEP_TIMEOUT_S), "-A", step["ua"]]
    if step.get("proxy"):
        command += ["-x", step["proxy"]]
    if step.get("referer"):
        command += ["-e", step["referer"]]
    return run(command + [step["url"]])


def burst(step: dict) -> bool:
    """count GET requests, one connection each, shared among the threads; true when all answered."""
    url = urllib.parse.urlsplit(step["url"])
    host = url.hostname
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nConnection: close\r\n\r\n"
               % (url.path, url.netloc, step["ua"])).encode()
    left = [step["count"]]
    failed = [0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                with socket.create_connection((host, url.port or 80), timeout=STEP_TIMEOUT_S) as s:
                    s.sendall(request)
                    while s.recv(65536):
                        pass
            except OSError:
                with lock:
                    failed[0] += 1
    threads = [threading.Thread(target=worker) for _ in range(step["threads"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failed[0] == 0


def main() -> int:
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    done = {"ok": 0, "failed": 0}
    for number, step in enumerate(plan):
        kind = step["do"]
        try:
            if kind == "pause":
                time.sleep(step["ms"] / 1000)
                continue
            if kind == "http":
                ok = http(step)
            elif kind == "dns":
                ok = dns_query(step["server"], step["name"], number & 0xFFFF)
            elif kind == "syslog":
                ok = syslog_line(step["server"], step["text"])
            elif kind == "ping":
                ok = run(["ping", "-n", "-q", "-c", str(step["count"]), "-i", "0.2", "-W", "1", step["server"]])
            elif kind == "upload":
                ok = upload(step["server"], step["bytes"])
            elif kind == "burst":
                ok = burst(step)
            else:
                raise ValueError("unknown step " + kind)
        except OSError:
            ok = False
        done["ok" if ok else "failed"] += 1
    print(json.dumps(done), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
