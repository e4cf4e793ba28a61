#!/usr/bin/python3
"""Peak memory of postern while it sends many large messages on.

N messages (200 by default) of S bytes (20 MiB by default) come in over a
few sessions at once (4 by default) and are sent on as they are queued
(deliver_at_once), `concurrency` at a time (4, as shipped), through
relay_host to Postfix's smtp-sink on loopback, which discards what it
gets. Every 100 ms the server's Rss and Pss are read from
/proc/<pid>/smaps_rollup; the report gives their peaks from the first
message until the last copy was sent, the time it took, and the copies
sent.

Each message is a mailbox that forwards to far@remote.test, so every copy
leaves through the outbound client with its two trace lines. Loopback
only; bounded in messages and time; the server and the sink are our
children and are stopped by their PIDs. Put --dir on a real disk with room
for N x S bytes (removed at the end).

    bench/outbound_memory.py --bin build/postern
    bench/outbound_memory.py --bin build/postern --messages 200 --size 20M --dir /var/tmp
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from data_memory import memory_kib, parse_size  # noqa: E402
from smtp_load import free_port, stop_server, wait_listening  # noqa: E402

CONFIG = """server:
  hostname: bench.postern.test
  listen: "127.0.0.1:%(port)d"
  queue_path: ./queue
  data_path: ./data
  max_message_size: %(max)d
  deliver_at_once: true
relay_host:
  address: "[127.0.0.1]:%(sink)d"
  tls: may
domains:
  - name: bench.test
    local_delivery: true
mailboxes:
  - address: user@bench.test
    forward_to: ["far@remote.test"]
"""

LINE = b"y" * 998 + b"\r\n"


def start(binary, work, port, sink, size):
    with open(os.path.join(work, "server.yaml"), "w") as f:
        f.write(CONFIG % {"port": port, "sink": sink, "max": size + (1 << 20)})
    log = open(os.path.join(work, "postern.log"), "ab")
    return subprocess.Popen([binary, "-config", "server.yaml"], cwd=work, stdout=log,
                            stderr=subprocess.DEVNULL)


def send(port, count, size):
    """count messages of about size bytes over one session; the replies."""
    body = b"Subject: bench\r\nFrom: sender@bench.test\r\n\r\n" + LINE * (size // len(LINE))
    replies = []
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if len(line) < 4 or line[3:4] != b"-":
                    return line.decode(errors="replace").strip()

        reply()
        s.sendall(b"EHLO client.bench.test\r\n")
        reply()
        for _ in range(count):
            s.sendall(b"MAIL FROM:<sender@bench.test>\r\nRCPT TO:<user@bench.test>\r\nDATA\r\n")
            reply(), reply(), reply()
            s.sendall(body + b".\r\n")
            replies.append(reply())
        s.sendall(b"QUIT\r\n")
    return replies


def count_sent(log_path):
    n = 0
    with open(log_path, "rb") as f:
        for line in f:
            if b'"msg":"forward_ok"' in line:
                n += 1
    return n


def run(binary, work, messages, size, sessions, limit):
    sink_port, port = free_port(), free_port()
    sink = subprocess.Popen(["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) +
                            ["127.0.0.1:%d" % sink_port, "256"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = start(binary, work, port, sink_port, size)
    log = os.path.join(work, "postern.log")
    try:
        wait_listening(port, proc)
        time.sleep(0.5)
        base_rss, _ = memory_kib(proc.pid)
        replies = []
        share = [messages // sessions + (i < messages % sessions) for i in range(sessions)]
        senders = [threading.Thread(target=lambda n=n: replies.extend(send(port, n, size)))
                   for n in share if n > 0]
        began = time.monotonic()
        for t in senders:
            t.start()
        peak_rss = peak_pss = samples = 0
        while time.monotonic() - began < limit:
            try:
                rss, pss = memory_kib(proc.pid)
            except OSError:
                break
            peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
            samples += 1
            if samples % 10 == 0 and not any(t.is_alive() for t in senders):
                queued = sum(r.startswith("250") for r in replies)
                if count_sent(log) >= queued:
                    break
            time.sleep(0.1)
        elapsed = time.monotonic() - began
        for t in senders:
            t.join(5)
        queued = sum(r.startswith("250") for r in replies)
        sent = count_sent(log)
    finally:
        stop_server(proc)
        sink.send_signal(signal.SIGTERM)  # our own child, by PID
        sink.wait()
    return {"messages": messages, "message_bytes": size, "sessions": sessions, "queued": queued,
            "sent": sent, "elapsed_s": round(elapsed, 1),
            "base_rss_mib": round(base_rss / 1024, 1), "peak_rss_mib": round(peak_rss / 1024, 1),
            "peak_pss_mib": round(peak_pss / 1024, 1), "samples": samples}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--size", default="20M", help="message size (default %(default)s)")
    ap.add_argument("--sessions", type=int, default=4, help="sending sessions at once")
    ap.add_argument("--limit", type=float, default=1800, help="seconds to wait for the drain")
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."),
                    help="where the scratch directory goes (a real disk, not tmpfs)")
    a = ap.parse_args()
    if shutil.which("smtp-sink") is None:
        sys.exit("smtp-sink (Postfix) is needed")
    work = tempfile.mkdtemp(prefix="postern-out-", dir=a.dir)
    try:
        r = run(os.path.abspath(a.bin), work, a.messages, parse_size(a.size), a.sessions,
                a.limit)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
