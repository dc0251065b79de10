#!/usr/bin/env python3
"""Metrics under hostile HTTP clients, for the program tests.

  slow_scrape.py URL SLOW PARALLEL LIMIT
      opens SLOW connections that send their request one byte a second, and while they
      trickle, scrapes URL every half second for 6 s; then PARALLEL scrapes at once. Prints
      "slowest SECONDS", "failed N" (scrapes that failed or took longer than LIMIT s), and
      "cut SECONDS" (when the server closed the slow connections; "cut never" if not by 10 s).
Every wait is bounded."""
import socket, sys, threading, time, urllib.parse, urllib.request

url, slow, parallel, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
parts = urllib.parse.urlsplit(url)
host, port = parts.hostname, parts.port
request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
cut = []


def trickle():
    started = time.time()
    s = socket.create_connection((host, port), timeout=2)
    s.settimeout(0.05)
    for byte in request[:10]:  # never the whole request
        try:
            s.send(bytes([byte]))
        except OSError:
            cut.append(time.time() - started)
            return
        end = time.time() + 1
        while time.time() < end:
            try:
                if s.recv(4096) == b"":
                    cut.append(time.time() - started)
                    return
            except socket.timeout:
                pass
            except OSError:
                cut.append(time.time() - started)
                return
    s.close()


def scrape(times, failures):
    started = time.time()
    try:
        with urllib.request.urlopen(url, timeout=limit + 5) as r:
            ok = r.status == 200 and b"qelstun_requests_total" in r.read()
    except Exception:
        ok = False
    took = time.time() - started
    times.append(took)
    if not ok or took > limit:
        failures.append(took)


slowpokes = [threading.Thread(target=trickle) for _ in range(slow)]
for t in slowpokes:
    t.start()
time.sleep(0.3)
times, failures = [], []
end = time.time() + 6
while time.time() < end:
    scrape(times, failures)
    time.sleep(0.5)
crowd = [threading.Thread(target=scrape, args=(times, failures)) for _ in range(parallel)]
for t in crowd:
    t.start()
for t in crowd + slowpokes:
    t.join(15)
print("slowest %.2f" % max(times))
print("failed %d" % len(failures))
print("cut %s" % ("%.1f" % max(cut) if len(cut) == slow else "never"))
