#!/usr/bin/env python3
"""Runs the capture helper as the calling user, its standard output one end of a Unix socket pair,
and prints what came back: "exit STATUS descriptors COUNT pid PID". Usage: helper_run.py [--env NAME=VALUE]...
[--stdout-file] HELPER [ARG...]"""
import array
import os
import socket
import subprocess
import sys

args = sys.argv[1:]
env = {}
to_file = False
while args and args[0].startswith("--"):
    option = args.pop(0)
    if option == "--env":
        name, _, value = args.pop(0).partition("=")
        env[name] = value
    elif option == "--stdout-file":
        to_file = True
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
stdout = open(os.devnull, "wb") if to_file else theirs
child = subprocess.Popen(args, stdout=stdout, stderr=subprocess.DEVNULL, env=env, close_fds=True)
theirs.close()
count = 0
ours.settimeout(10)
try:
    _, ancillary, _, _ = ours.recvmsg(16, socket.CMSG_SPACE(4 * 4))
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds = array.array("i")
            fds.frombytes(data[: len(data) - len(data) % fds.itemsize])
            for fd in fds:
                # Only a packet socket counts as a capture handed over.
                if socket.socket(fileno=fd).family == socket.AF_PACKET:
                    count += 1
except (OSError, socket.timeout):
    pass
status = child.wait(timeout=10)
print(f"exit {status} descriptors {count} pid {child.pid}")
