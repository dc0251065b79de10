#!/usr/bin/env python3
"""Stands in for the service manager's notification socket: binds a datagram socket at the
given path and prints every message it receives, one field per line. Stops after 30 s."""
import socket, sys, time

s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(0.5)
deadline = time.time() + 30
while time.time() < deadline:
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    for field in data.decode().split("\n"):
        print(field, flush=True)
