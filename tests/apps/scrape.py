#!/usr/bin/env python3
"""Fetches a metrics URL and prints the body (exit 1 on any HTTP failure)."""
import sys, urllib.request

with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
    if r.status != 200:
        sys.exit("HTTP %d" % r.status)
    sys.stdout.write(r.read().decode())
