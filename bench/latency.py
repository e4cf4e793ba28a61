#!/usr/bin/python3
"""Delivery latency of postern: for every message, the time from its 250
to its file in the local mailbox, at 1 and 20 concurrent sessions (by
default), reported as median, 99th percentile and maximum.

Both moments come from the server's own log, so one clock measures both:
"message_accepted" is written just before the "250 2.0.0 Queued as" reply,
"local_delivery_ok" once the mailbox file and its directory entry are
flushed. The load is Postfix's smtp-source (4 KiB messages); the server runs
as shipped (2 s periodic scan, 4 deliveries at once). Loopback only; every
load is bounded in messages and in time; the server is our child and is
stopped by its PID. Put the scratch directory on the queue's real disk.

    bench/latency.py --bin build/postern
    bench/latency.py --bin build/postern --scenarios 1:200,20:2000 --rounds 3
"""
import argparse
import datetime
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_load import free_port, load, start_server, stop_server, wait_listening  # noqa: E402


def stamp(text):
    """Seconds since the epoch from an RFC 3339 time with up to 9 decimals."""
    head, _, rest = text.partition(".")
    digits = ""
    zone = rest
    while zone and zone[0].isdigit():
        digits, zone = digits + zone[0], zone[1:]
    t = datetime.datetime.fromisoformat(head + (zone or "+00:00"))
    return t.timestamp() + (int(digits) / 10 ** len(digits) if digits else 0.0)


def latencies(log_path, skip=frozenset()):
    """Milliseconds from acceptance to the mailbox copy per delivered message
    (queue identifiers in skip left out), and the number accepted."""
    accepted, stored = {}, {}
    with open(log_path, "rb") as f:
        for line in f:
            if b'"message_accepted"' not in line and b'"local_delivery_ok"' not in line:
                continue
            rec = json.loads(line)
            if rec["queue_id"] in skip:
                continue
            into = accepted if rec["msg"] == "message_accepted" else stored
            into.setdefault(rec["queue_id"], stamp(rec["time"]))
    return [(stored[q] - t) * 1000.0 for q, t in accepted.items() if q in stored], len(accepted)


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, math.ceil(p / 100.0 * len(ordered)) - 1))
    return ordered[k]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--scenarios", default="1:200,20:2000",
                    help="sessions:messages,... (default %(default)s)")
    ap.add_argument("--size", type=int, default=4096, help="message bytes (default 4096)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--limit", type=float, default=60, help="seconds per load at most")
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."),
                    help="where the scratch directory goes (a real disk, not tmpfs)")
    ap.add_argument("--json", action="store_true", help="one JSON line per load")
    a = ap.parse_args()
    if not shutil.which("smtp-source"):
        sys.exit("smtp-source not found (Debian package postfix)")
    binary = os.path.abspath(a.bin)
    scenarios = [tuple(int(x) for x in s.split(":")) for s in a.scenarios.split(",")]
    summary = {s: [] for s in scenarios}
    for rnd in range(a.rounds):
        for sessions, messages in scenarios:
            work = tempfile.mkdtemp(prefix="postern-latency-", dir=a.dir)
            port = free_port()
            proc, log_path = start_server(binary, work, port)
            try:
                wait_listening(port, proc)
                load(port, 2, 20, a.size, a.limit)  # warm-up, left out below
                time.sleep(0.5)
                skip = set()
                with open(log_path, "rb") as f:
                    for line in f:
                        if b'"message_accepted"' in line:
                            skip.add(json.loads(line)["queue_id"])
                secs, rc, err = load(port, sessions, messages, a.size, a.limit)
                # Every accepted message must reach the mailbox; wait for
                # the stragglers, bounded.
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    lat, n = latencies(log_path, skip)
                    if len(lat) >= n:
                        break
                    time.sleep(0.2)
            finally:
                stop_server(proc)
            lat, n = latencies(log_path, skip)
            shutil.rmtree(work, ignore_errors=True)
            rec = {"round": rnd + 1, "sessions": sessions, "messages": messages, "size": a.size,
                   "accepted": n, "delivered": len(lat), "seconds": round(secs, 3)}
            if lat:
                rec.update({"median_ms": round(statistics.median(lat), 2),
                            "p99_ms": round(percentile(lat, 99), 2),
                            "max_ms": round(max(lat), 2)})
                summary[(sessions, messages)].append(rec)
            if a.json:
                print(json.dumps(rec), flush=True)
            else:
                print("round %d  %3d sessions  %5d accepted  %5d delivered  "
                      "250 -> mailbox: median %7.2f ms  p99 %8.2f ms  max %8.2f ms%s" % (
                          rnd + 1, sessions, n, len(lat), rec.get("median_ms", 0),
                          rec.get("p99_ms", 0), rec.get("max_ms", 0),
                          "  (smtp-source: %s)" % err[-120:] if rc else ""), flush=True)
    if not a.json and a.rounds > 1:
        print()
        for (sessions, messages), recs in summary.items():
            if not recs:
                continue
            print("%3d sessions: median of medians %.2f ms, median of p99s %.2f ms" % (
                sessions, statistics.median(r["median_ms"] for r in recs),
                statistics.median(r["p99_ms"] for r in recs)))


if __name__ == "__main__":
    main()
