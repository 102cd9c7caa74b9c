#!/usr/bin/env python3
"""REST load of the soak: a steady RATE of requests for SECONDS, each on a new connection,
in a fixed turn of "/scan/<ip>" for listed and unlisted addresses with the key, "/scan/<ip>"
without it and the "/" status with it. Every answer is sorted by what it should be; prints
the counts and latencies as key=value lines.

  restmix.py URL KEY SECONDS RATE LISTED_PREFIX UNLISTED_PREFIX

The prefixes are /24 networks given by their first three octets ("198.51.100").
"""
import http.client
import re
import sys
import time
import urllib.parse

TURN = ("listed", "unlisted", "status", "listed", "unlisted", "nokey")
REFUSED = "Authentication API Key Required"


def expected(kind, status, body):
    """'ok', 'loading' (a scan during a reload) or 'unexpected'."""
    if kind == "nokey":
        return "ok" if REFUSED in body else "unexpected"
    if status != 200:
        return "unexpected"
    if kind == "status":
        return "ok" if '"Status": true' in body else "unexpected"
    if '"Result": "LOADING_DATABASE"' in body:
        return "loading"
    want = "BAD" if kind == "listed" else "GOOD"
    return "ok" if f'"Result": "{want}"' in body else "unexpected"


def main():
    url, key, seconds, rate, listed, unlisted = sys.argv[1:7]
    seconds, rate = float(seconds), float(rate)
    at = urllib.parse.urlsplit(url)
    counts = {"requests": 0, "ok": 0, "loading": 0, "unexpected": 0, "errors": 0}
    per_kind = {kind: 0 for kind in set(TURN)}
    latencies = []
    first_unexpected = ""
    start = time.monotonic()
    n = 0
    while True:
        due = start + n / rate
        if due - start >= seconds:
            break
        time.sleep(max(0.0, due - time.monotonic()))
        kind = TURN[n % len(TURN)]
        prefix = listed if kind in ("listed", "nokey") else unlisted
        path = "/" if kind == "status" else f"/scan/{prefix}.{1 + n % 250}"
        headers = {} if kind == "nokey" else {"X-Auth-Token": key}
        n += 1
        counts["requests"] += 1
        per_kind[kind] += 1
        began = time.monotonic()
        try:
            connection = http.client.HTTPConnection(at.hostname, at.port, timeout=5)
            connection.request("GET", path, headers=headers)
            answer = connection.getresponse()
            body = answer.read().decode("utf-8", "replace")
            connection.close()
        except (OSError, http.client.HTTPException):
            counts["errors"] += 1
            continue
        latencies.append(time.monotonic() - began)
        verdict = expected(kind, answer.status, body)
        counts[verdict] += 1
        if verdict == "unexpected" and not first_unexpected:
            result = re.search(r'"Result": "([^"]*)"', body)
            said = result.group(1) if result else body[:120]
            first_unexpected = f"{kind} {path} {answer.status} {said!r}"
    elapsed = time.monotonic() - start
    latencies.sort()

    def percentile(p):
        return 1000 * latencies[min(len(latencies) - 1, int(p * len(latencies)))] if latencies else 0.0

    for name, value in counts.items():
        print(f"{name}={value}")
    for kind in sorted(per_kind):
        print(f"kind_{kind}={per_kind[kind]}")
    print(f"seconds={elapsed:.1f}")
    print(f"rate={counts['requests'] / elapsed:.1f}")
    print(f"p50_ms={percentile(0.50):.2f}")
    print(f"p99_ms={percentile(0.99):.2f}")
    print(f"max_ms={1000 * latencies[-1] if latencies else 0:.2f}")
    print(f"first_unexpected={first_unexpected}")


if __name__ == "__main__":
    main()
