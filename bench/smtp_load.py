#!/usr/bin/python3
"""Acceptance throughput of postern's SMTP server, driven by Postfix's
smtp-source: 4 KiB messages at 1, 20 and 100 concurrent sessions (by
default), reported as messages accepted ("250 Queued as") per second.

Every message is made durable before its 250 (two file fsyncs and a
directory fsync), so the figure is bounded by the disk. The queue manager
runs as shipped and delivers to a local mailbox meanwhile, as in production.
Loopback only; every load is bounded in messages and in time; the server is
our child and is stopped by its PID.

    bench/smtp_load.py --bin build/postern
    bench/smtp_load.py --bin build/postern --scenarios 100:3000 --rounds 3
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CONFIG = """server:
  hostname: bench.postern.test
  listen: "127.0.0.1:%(port)d"
  queue_path: ./queue
  data_path: ./data
%(extra)sdomains:
  - name: bench.test
    local_delivery: true
mailboxes:
  - address: user@bench.test
    local_inbox: true
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepted(log_path):
    n = 0
    with open(log_path, "rb") as f:
        for line in f:
            if b'"msg":"message_accepted"' in line:
                n += 1
    return n


def wait_listening(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("postern exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("postern is not listening")


def start_server(binary, work, port, extra=""):
    """postern -config in work (its log in work/postern.log), listening on port."""
    with open(os.path.join(work, "server.yaml"), "w") as f:
        f.write(CONFIG % {"port": port, "extra": extra})
    log_path = os.path.join(work, "postern.log")
    proc = subprocess.Popen([binary, "-config", "server.yaml"], cwd=work,
                            stdout=open(log_path, "wb"), stderr=subprocess.DEVNULL)
    return proc, log_path


def stop_server(proc):
    """SIGINT to our own child by its PID; killed if it has not ended in 10 s."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def load(port, sessions, messages, size, limit):
    cmd = ["smtp-source", "-A", "-s", str(sessions), "-m", str(messages), "-l", str(size),
           "-f", "sender@bench.test", "-t", "user@bench.test", "-M", "client.bench.test",
           "127.0.0.1:%d" % port]
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.terminate()  # our own child, by PID
        _, err = p.communicate()
    return time.monotonic() - t0, p.returncode, err.decode(errors="replace").strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--scenarios", default="1:300,20:2000,100:3000",
                    help="sessions:messages,... (default %(default)s)")
    ap.add_argument("--size", type=int, default=4096, help="message bytes (default 4096)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--limit", type=float, default=60, help="seconds per load at most")
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."),
                    help="where the scratch directory goes (a real disk, not tmpfs)")
    ap.add_argument("--json", action="store_true", help="one JSON line per load")
    ap.add_argument("--extra", default="",
                    help='more server keys, e.g. "  qmgr_scan_interval: 1h\\n" (intake alone)')
    a = ap.parse_args()
    if not shutil.which("smtp-source"):
        sys.exit("smtp-source not found (Debian package postfix)")
    binary = os.path.abspath(a.bin)
    scenarios = [tuple(int(x) for x in s.split(":")) for s in a.scenarios.split(",")]
    results = {s: [] for s in scenarios}
    for rnd in range(a.rounds):
        for sessions, messages in scenarios:
            work = tempfile.mkdtemp(prefix="postern-bench-", dir=a.dir)
            port = free_port()
            proc, log_path = start_server(binary, work, port, a.extra.replace("\\n", "\n"))
            try:
                wait_listening(port, proc)
                load(port, 2, 20, a.size, a.limit)  # warm-up
                base = accepted(log_path)
                secs, rc, err = load(port, sessions, messages, a.size, a.limit)
                time.sleep(0.2)  # the last log lines
                n = accepted(log_path) - base
            finally:
                stop_server(proc)
                shutil.rmtree(work, ignore_errors=True)
            rate = n / secs if secs > 0 else 0.0
            results[(sessions, messages)].append(rate)
            rec = {"round": rnd + 1, "sessions": sessions, "messages": messages, "size": a.size,
                   "accepted": n, "seconds": round(secs, 3), "msgs_per_s": round(rate, 1),
                   "source_rc": rc, "source_err": err[-200:]}
            if a.json:
                print(json.dumps(rec), flush=True)
            else:
                print("round %d  %3d sessions  %5d/%d accepted in %6.2fs  %7.1f msg/s%s" % (
                    rnd + 1, sessions, n, messages, secs, rate,
                    "  (smtp-source: %s)" % err[-120:] if rc else ""), flush=True)
    if not a.json and a.rounds > 1:
        print()
        for (sessions, messages), rates in results.items():
            print("%3d sessions: median %.1f msg/s (min %.1f, max %.1f)" % (
                sessions, statistics.median(rates), min(rates), max(rates)))


if __name__ == "__main__":
    main()
