#!/usr/bin/env python3
"""A raw STUN peer for the program tests, to do what the client program never does.

  stun_probe.py junk PORT                 send 200 datagrams that are not STUN requests, then
                                          one that is; print how many answers came (1 is right)
  stun_probe.py flood PORT COUNT [SRC]    send COUNT Binding requests from SRC (127.0.0.1);
                                          print how many were answered
  stun_probe.py challenge PORT [SRC]      print the NONCE of the server's challenge
  stun_probe.py auth PORT NONCE USER PASSWORD [REALM [SRC]]
                                          send a long-term request (REALM Velotrix); print the
                                          answer's error code (0 for a success)
Every wait is bounded (a second per answer)."""
import hashlib, hmac, os, socket, struct, sys, zlib

COOKIE = 0x2112A442


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def message(kind, attrs=b"", txid=None, cookie=COOKIE):
    txid = txid or os.urandom(12)
    return struct.pack("!HHI", kind, len(attrs), cookie) + txid + attrs


def long_term(nonce, user, password, realm):
    body = attr(0x0006, user) + attr(0x0014, realm) + attr(0x0015, nonce)
    txid = os.urandom(12)
    head = struct.pack("!HHI", 0x0001, len(body) + 24, COOKIE) + txid
    key = hashlib.md5(user + b":" + realm + b":" + password).digest()
    mac = hmac.new(key, head + body, hashlib.sha1).digest()
    body += attr(0x0008, mac)
    head = struct.pack("!HHI", 0x0001, len(body) + 8, COOKIE) + txid
    crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    return head + body + attr(0x8028, struct.pack("!I", crc))


def parse(data):
    """(error code or 0, {type: value})"""
    attrs, at = {}, 20
    while at + 4 <= len(data):
        kind, length = struct.unpack_from("!HH", data, at)
        attrs.setdefault(kind, data[at + 4:at + 4 + length])
        at += 4 + length + (4 - length % 4) % 4
    code = 0
    if 0x0009 in attrs:
        v = attrs[0x0009]
        code = (v[2] & 7) * 100 + v[3]
    return code, attrs


def peer(src="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.settimeout(1.0)
    return s


def ask(s, port, data):
    s.sendto(data, ("127.0.0.1", port))
    try:
        return s.recv(65536)
    except socket.timeout:
        return None


def count_answers(s, timeout=1.0):
    s.settimeout(timeout)
    n = 0
    try:
        while True:
            s.recv(65536)
            n += 1
    except socket.timeout:
        return n


def main(argv):
    cmd, port = argv[1], int(argv[2])
    if cmd == "junk":
        s = peer()
        ok = message(0x0001)
        junk = [
            b"\x00" * 19,
            bytes([ok[0] | 0x40]) + ok[1:],
            bytes([ok[0] | 0x80]) + ok[1:],
            ok + b"\0\0\0\0",
            message(0x0011),                       # an indication
            message(0x0101), message(0x0111),      # responses
            message(0x0002, cookie=0x01020304),    # no cookie and not a Binding request
            message(0x0001, attr(0x8022, b"x" * 64))[:40],  # cut short
            b"GET / HTTP/1.1\r\n\r\n",
        ]
        for _ in range(20):
            for j in junk:
                s.sendto(j, ("127.0.0.1", port))
        wrong = count_answers(s, 0.5)
        print(wrong + (1 if ask(s, port, ok) else 0))
    elif cmd == "flood":
        s = peer(argv[4] if len(argv) > 4 else "127.0.0.1")
        for _ in range(int(argv[3])):
            s.sendto(message(0x0001), ("127.0.0.1", port))
        print(count_answers(s))
    elif cmd == "challenge":
        s = peer(argv[3] if len(argv) > 3 else "127.0.0.1")
        answer = ask(s, port, message(0x0001))
        print(parse(answer)[1][0x0015].decode() if answer else "")
    elif cmd == "auth":
        nonce, user, password = (a.encode() for a in argv[3:6])
        realm = argv[6].encode() if len(argv) > 6 else b"Velotrix"
        s = peer(argv[7] if len(argv) > 7 else "127.0.0.1")
        answer = ask(s, port, long_term(nonce, user, password, realm))
        print(parse(answer)[0] if answer else "none")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
