#!/usr/bin/python3
"""Resident memory per idle SMTP session of postern: starts the server,
opens N connections (5000 by default) that read the greeting and then say
nothing, and reports the growth of the server's resident set divided by the
sessions it admitted. At most 2000 sessions run at once; connections beyond
that are answered "421 ... Too many connections" and closed, and counted.

Loopback only; bounded in connections and time; the server is our child and
is stopped by its PID.

    bench/idle_conns.py --bin build/postern
    bench/idle_conns.py --bin build/postern -n 2000
"""
import argparse
import os
import resource
import selectors
import socket
import subprocess
import sys
import shutil
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_load import free_port, stop_server  # noqa: E402

CONFIG = """server:
  hostname: bench.postern.test
  listen: "127.0.0.1:%(port)d"
  queue_path: ./queue
  data_path: ./data
domains:
  - name: bench.test
    local_delivery: true
"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def open_all(port, n, timeout):
    """Opens n connections, at most 100 connecting at once; returns the
    sockets and counts of greeted, refused (4xx/5xx) and failed."""
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    greeted = refused = failed = 0
    deadline = time.time() + timeout
    started = 0
    while (started < n or pending) and time.time() < deadline:
        while started < n and len(pending) < 100:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_READ)
            pending[s] = b""
            started += 1
        for key, _ in sel.select(0.5):
            s = key.fileobj
            try:
                data = s.recv(512)
            except OSError:
                data = b""
            if data:
                pending[s] += data
                if b"\r\n" not in pending[s]:
                    continue
            sel.unregister(s)
            reply = pending.pop(s)
            if data and reply.startswith(b"220"):
                greeted += 1
                socks.append(s)
                continue
            if data:
                refused += 1
            else:
                failed += 1
            s.close()
    for s in pending:
        failed += 1
        s.close()
    return socks, greeted, refused, failed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("-n", type=int, default=5000)
    ap.add_argument("--hold", type=float, default=3.0, help="seconds to hold before measuring")
    a = ap.parse_args()
    if not 0 < a.n <= 5000:
        sys.exit("-n must be 1..5000")
    raise_nofile(a.n + 100)
    work = tempfile.mkdtemp(prefix="postern-idle-")
    port = free_port()
    with open(os.path.join(work, "server.yaml"), "w") as f:
        f.write(CONFIG % {"port": port})
    proc = subprocess.Popen([os.path.abspath(a.bin), "-config", "server.yaml"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: raise_nofile(a.n + 100))
    socks = []
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        # Warm the allocator and the io thread with one full pass first.
        warm, _, _, _ = open_all(port, 50, 30)
        for s in warm:
            s.close()
        time.sleep(1.0)
        before = rss_kib(proc.pid)
        t0 = time.time()
        socks, greeted, refused, failed = open_all(port, a.n, 60)
        took = time.time() - t0
        time.sleep(a.hold)
        after = rss_kib(proc.pid)
        per = (after - before) * 1024.0 / greeted if greeted else 0.0
        print("connections=%d greeted=%d refused=%d failed=%d open_seconds=%.2f" % (
            a.n, greeted, refused, failed, took))
        print("rss_before_kib=%d rss_after_kib=%d per_session_bytes=%.0f (%.1f KiB)" % (
            before, after, per, per / 1024.0))
    finally:
        for s in socks:
            s.close()
        stop_server(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
