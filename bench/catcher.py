#!/usr/bin/python3
"""The catcher at size: 10 000 messages laid into a mailbox before start-up
(indexed by the start-up rebuild, timed), then list, search and message-view
latency over HTTP (median and 99th percentile), the server's memory, and the
intake rate over SMTP in development mode with the catcher on beside the
same without it (no dev_mode.http_listen), in the same run.

    /usr/bin/python3 bench/catcher.py [--messages 10000] [--intake 400]

Starts its own servers on free loopback ports in a scratch folder and stops
them with SIGINT by their PIDs."""
import argparse
import json
import os
import shutil
import signal
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("POSTERN_BIN", os.path.join(ROOT, "build", "postern"))
WORDS = ("apple banana cherry delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango").split()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("port %d never opened" % port)


def config(smtp, http):
    with open(os.path.join(ROOT, "dev", "catcher.yaml")) as f:
        text = f.read().replace("127.0.0.1:2525", "127.0.0.1:%d" % smtp)
    if http:
        return text.replace("127.0.0.1:8025", "127.0.0.1:%d" % http)
    return "\n".join(l for l in text.splitlines() if "http_listen" not in l) + "\n"


RUNNING = []


def start(folder, smtp, http):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "server.yaml"), "w") as f:
        f.write(config(smtp, http))
    p = subprocess.Popen([BIN, "-config", "server.yaml"], cwd=folder,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    RUNNING.append(p)
    wait_port(smtp)
    if http:
        wait_port(http)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        p.wait(30)


def get(http, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (http, path), timeout=60) as r:
        return r.read()


def timed(http, paths):
    took = []
    for path in paths:
        t = time.perf_counter()
        get(http, path)
        took.append((time.perf_counter() - t) * 1000)
    took.sort()
    return statistics.median(took), took[int(len(took) * 0.99) - 1]


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def lay_messages(data, n):
    box = os.path.join(data, "mailboxes", "localhost", "postmaster")
    os.makedirs(box)
    for i in range(n):
        words = " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(40))
        with open(os.path.join(box, "bench%06d.eml" % i), "w") as f:
            f.write("From: app%d@example.org\r\nTo: postmaster@localhost\r\n"
                    "Subject: message %d %s\r\nMessage-ID: <bench%d@example.org>\r\n\r\n"
                    "%s\r\nunique%d\r\n" % (i % 50, i, WORDS[i % len(WORDS)], i, words, i))


def intake(folder, smtp, count, threads=4):
    body = ("From: app@example.org\r\nTo: postmaster@localhost\r\nSubject: intake\r\n\r\n"
            + "x" * 2000 + "\r\n")
    box = os.path.join(folder, "data", "mailboxes", "localhost", "postmaster")
    before = len(os.listdir(box)) if os.path.isdir(box) else 0
    per = count // threads

    def sender():
        with smtplib.SMTP("127.0.0.1", smtp, timeout=60) as s:
            for _ in range(per):
                s.sendmail("app@example.org", ["postmaster@localhost"], body)

    t0 = time.perf_counter()
    workers = [threading.Thread(target=sender) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    deadline = time.time() + 300
    while time.time() < deadline:
        if os.path.isdir(box) and len(os.listdir(box)) - before >= per * threads:
            break
        time.sleep(0.05)
    return per * threads / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--intake", type=int, default=400)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="postern-bench-catcher-", dir=".")
    try:
        folder = os.path.join(scratch, "on")
        lay_messages(os.path.join(folder, "data"), args.messages)
        smtp, http = free_port(), free_port()
        t0 = time.perf_counter()
        p = start(folder, smtp, http)
        while json.loads(get(http, "/api/v1/messages?limit=1"))["total"] < args.messages:
            time.sleep(0.1)
        print("index %d messages at start-up: %.1f s" % (args.messages, time.perf_counter() - t0))
        ids = [m["id"] for m in json.loads(get(http, "/api/v1/messages?limit=200"))["messages"]]
        for name, paths in (
                ("list (50, newest first)", ["/api/v1/messages?limit=50&offset=%d" % (i * 50)
                                            for i in range(200)]),
                ("search (free word)", ["/api/v1/messages?query=" + urllib.parse.quote(
                    "unique%d" % (i * 37)) for i in range(200)]),
                ("search (from: and word)", ["/api/v1/messages?query=" + urllib.parse.quote(
                    "from:app%d@ %s" % (i % 50, WORDS[i % len(WORDS)])) for i in range(200)]),
                ("message view page", ["/catcher/%d" % ids[i % len(ids)] for i in range(200)])):
            med, p99 = timed(http, paths)
            print("%-26s median %6.2f ms  p99 %6.2f ms" % (name, med, p99))
        mem = memory(p.pid)
        print("server memory with the index: RSS %d KiB, peak %d KiB"
              % (mem["VmRSS"], mem["VmHWM"]))
        rate_on = intake(folder, smtp, args.intake)
        stop(p)

        folder = os.path.join(scratch, "off")
        smtp = free_port()
        p = start(folder, smtp, None)
        rate_off = intake(folder, smtp, args.intake)
        stop(p)
        print("intake, development mode: %.0f msg/s with the catcher, %.0f msg/s without"
              % (rate_on, rate_off))
    finally:
        # A failed run leaves no server behind.
        for p in RUNNING:
            stop(p)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
