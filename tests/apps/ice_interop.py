#!/usr/bin/env python3
"""ICE connectivity checks exchanged with aioice's own STUN codec (Debian python3-aioice).

  ice_interop.py check PORT USER PASSWORD
      aioice builds a connectivity check (USERNAME, PRIORITY, ICE-CONTROLLING,
      USE-CANDIDATE, MESSAGE-INTEGRITY under PASSWORD, FINGERPRINT) and sends it to the
      server at 127.0.0.1:PORT; the answer must parse under aioice's integrity and
      fingerprint checks with the same password, and name the sender's address. The same
      check under a wrong password must be refused with 401. Prints "ok".
  ice_interop.py responder PASSWORD PORTFILE
      answers one request on an ephemeral loopback port (written to PORTFILE): aioice
      verifies its MESSAGE-INTEGRITY under PASSWORD and its FINGERPRINT, and only then
      answers a success sealed the same way. Prints "verified USER" or the refusal.

Exit status 77 when aioice is not importable (the test is then skipped). Every wait is
bounded."""
import os, socket, sys

try:
    from aioice import stun
except ImportError:
    print("aioice is not installed (Debian: apt-get install python3-aioice)")
    sys.exit(77)


def check(port, user, password):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2.0)

    def ask(key):
        request = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        request.attributes["USERNAME"] = user
        request.attributes["PRIORITY"] = 1853824767
        request.attributes["ICE-CONTROLLING"] = 0x0123456789ABCDEF
        request.attributes["USE-CANDIDATE"] = None
        request.add_message_integrity(key)
        s.sendto(bytes(request), ("127.0.0.1", port))
        data, _ = s.recvfrom(2048)
        return request, data

    request, data = ask(password.encode())
    answer = stun.parse_message(data, integrity_key=password.encode())
    assert answer.transaction_id == request.transaction_id, "another transaction"
    assert answer.message_class == stun.Class.RESPONSE, "not a success: %r" % (answer.attributes,)
    assert "MESSAGE-INTEGRITY" in answer.attributes, "the success is not sealed"
    assert "FINGERPRINT" in answer.attributes, "no FINGERPRINT in the answer"
    assert answer.attributes["XOR-MAPPED-ADDRESS"] == s.getsockname(), answer.attributes
    request, data = ask(b"not the password")
    answer = stun.parse_message(data)
    assert answer.message_class == stun.Class.ERROR, "a wrong password was admitted"
    assert answer.attributes["ERROR-CODE"][0] == 401, answer.attributes
    assert "FINGERPRINT" in answer.attributes, "no FINGERPRINT in the error answer"
    print("ok")


def responder(password, portfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(20.0)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    data, peer = s.recvfrom(2048)
    try:
        request = stun.parse_message(data, integrity_key=password.encode())
    except ValueError as e:
        print("refused: %s" % e)
        return 1
    if "MESSAGE-INTEGRITY" not in request.attributes:
        print("refused: no MESSAGE-INTEGRITY")
        return 1
    answer = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=request.transaction_id)
    answer.attributes["XOR-MAPPED-ADDRESS"] = peer
    answer.add_message_integrity(password.encode())
    s.sendto(bytes(answer), peer)
    print("verified %s" % request.attributes.get("USERNAME"))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "check":
        check(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        sys.exit(responder(sys.argv[2], sys.argv[3]))
