#!/usr/bin/env python3
"""Reads the client's --json output on standard input: every line must be one JSON object.
Prints each object's keys and chosen values as KEY=VALUE lines for the test to grep."""
import json, sys

for number, line in enumerate(sys.stdin, 1):
    try:
        obj = json.loads(line)
    except ValueError as e:
        sys.exit("line %d is not JSON: %s" % (number, e))
    if not isinstance(obj, dict):
        sys.exit("line %d is not an object" % number)
    for key, value in obj.items():
        if key == "attributes":
            for a in value:
                print("attribute=%s" % a["type"])
        elif isinstance(value, list):
            for item in value:
                for k, v in item.items():
                    print("%s.%s=%s" % (key, k, v))
        elif isinstance(value, dict):
            for k, v in value.items():
                print("%s.%s=%s" % (key, k, v))
        else:
            print("%s=%s" % (key, json.dumps(value) if isinstance(value, bool) else value))
