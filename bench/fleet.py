#!/usr/bin/env python3
"""Helper of bench/fleet.sh.

enrol SERVER TOKEN_FILE DIR N: connects N computers with one-time codes through the admin API and
  writes each identity into DIR/agent-K/secure/state.json, as an enrolled agent keeps it. The token
  and the secrets go from files to the requests, never onto a command line.
figures LOG FLEET STEADY_FROM STEADY_TO RESTART AFTER_TO: reads the devserver's access log and
  prints the fleet's figures for the two windows (Unix seconds) and the time after the restart.
"""
import json
import os
import re
import statistics
import sys
import time
import urllib.request
from collections import Counter


def call(url, body, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def enrol(server, token_file, folder, n):
    with open(token_file) as f:
        auth = {"Authorization": "Bearer " + f.read().strip()}
    for k in range(n):
        code = call(server + "/admin/codes", {"name": "fleet-%d" % k}, auth)["code"]
        ident = call(server + "/api/agent/enroll", {"code": code, "state": {"hostname": "fleet-%d" % k}})
        secure = os.path.join(folder, "agent-%d" % k, "secure")
        os.makedirs(secure, mode=0o700)
        fd = os.open(os.path.join(secure, "state.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"computer_id": ident["computer_id"], "secret": ident["secret"]}, f)


LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) answered (\S+) (\S+) (\d+) in (\d+) ms$")


def answers(log):
    """(unix second, path, status, ms) of every answer in the log."""
    out = []
    with open(log, errors="replace") as f:
        for line in f:
            m = LINE.match(line.strip())
            if m:
                t = int(time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")))
                out.append((t, m.group(3), int(m.group(4)), int(m.group(5))))
    return out


def per_second(rows, lo, hi):
    count = Counter(t for t, *_ in rows if lo <= t < hi)
    return [count.get(t, 0) for t in range(lo, hi)]


def spread(rows, lo, hi):
    secs = per_second(rows, lo, hi)
    mean = sum(secs) / len(secs) if secs else 0
    return max(secs, default=0), mean, (max(secs) / mean if mean else float("nan"))


def waits(rows, lo, hi):
    ms = sorted(m for t, p, s, m in rows if lo <= t < hi and p == "/api/agent/poll" and s == 200)
    if not ms:
        return "none"
    p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
    return "median %.1f s, p90 %.1f s (%d polls)" % (statistics.median(ms) / 1000, p90 / 1000, len(ms))


def figures(log, fleet, steady_from, steady_to, restart, after_to):
    rows = answers(log)
    fleet = int(fleet)
    steady_from, steady_to, restart, after_to = map(int, (steady_from, steady_to, restart, after_to))
    after = per_second(rows, restart, after_to)
    peak = max(after, default=0)
    at = after.index(peak) if after else 0
    print("fleet: %d agents" % fleet)
    print("busiest second after the outage: %d requests (%.0f%% of the fleet), %d s after the restart"
          % (peak, 100.0 * peak / fleet, at))
    # Once the burst has passed: the polls the outage lined up, against those the start spread out.
    settled = min(after_to, restart + 120)
    for name, lo, hi in (("before the outage", steady_from, steady_to), ("after it", settled, after_to)):
        busiest, mean, ratio = spread(rows, lo, hi)
        print("%s (%d s): %.1f answers/s, busiest second %d, spread %.1f; poll waits %s"
              % (name, hi - lo, mean, busiest, ratio, waits(rows, lo, hi)))
    failed = sum(1 for t, p, s, m in rows if s >= 500)
    print("answers with a 5xx status: %d" % failed)


if __name__ == "__main__":
    {"enrol": lambda a: enrol(a[0], a[1], a[2], int(a[3])), "figures": lambda a: figures(*a)}[sys.argv[1]](sys.argv[2:])
