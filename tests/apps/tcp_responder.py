#!/usr/bin/env python3
"""A minimal TCP STUN responder for the program tests: prints its port, answers every
Binding request with a success response carrying XOR-MAPPED-ADDRESS 192.0.2.7:4242, sent in
two writes to exercise reassembly. Stops after 20 s or on its first idle minute."""
import socket, struct, sys, time

s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
s.listen(4)
s.settimeout(20)
print(s.getsockname()[1], flush=True)
deadline = time.time() + 20
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        break
    c.settimeout(5)
    req = b""
    while len(req) < 20:
        chunk = c.recv(20 - len(req))
        if not chunk:
            break
        req += chunk
    if len(req) == 20:
        tid = req[8:20]
        port = 4242 ^ 0x2112
        addr = bytes(a ^ b for a, b in zip(bytes([192, 0, 2, 7]), bytes([0x21, 0x12, 0xA4, 0x42])))
        attr = struct.pack("!HHHH", 0x0020, 8, 1, port) + addr
        resp = struct.pack("!HHI", 0x0101, len(attr), 0x2112A442) + tid + attr
        c.sendall(resp[:9])
        time.sleep(0.05)
        c.sendall(resp[9:])
        time.sleep(0.2)
    c.close()
