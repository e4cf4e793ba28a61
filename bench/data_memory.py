#!/usr/bin/python3
"""Peak memory of postern while many sessions send large messages slowly.

N sessions (200 by default) each open a connection, reach DATA, and then all
send one message of S bytes at once, spread evenly over T seconds, so every
session is in the middle of its message at the same time. The message is
just under max_message_size (set to S plus 64 KiB). Every 100 ms the
server's resident set (Rss) and proportional set size (Pss) are read from
/proc/<pid>/smaps_rollup; the report gives their peaks beside the sessions
open in DATA at that moment and the message size, and the bound
64 MiB + 128 KiB per open session.

The server runs with deliver_at_once: true (and is otherwise as shipped):
messages are delivered to a local mailbox as soon as they are queued.
Loopback only; bounded in sessions, bytes and time; the server is our
child and is stopped by its PID. Put --dir on a real disk with room for
N x S bytes.

    bench/data_memory.py --bin build/postern
    bench/data_memory.py --bin build/postern --sizes 1M,4M,16M --sessions 200 --seconds 60
"""
import argparse
import collections
import json
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_load import free_port, start_server, stop_server, wait_listening  # noqa: E402

LINE = b"x" * 998 + b"\r\n"
BLOCK = LINE * 64  # 64000 bytes
SLACK = 64 * 1024


def parse_size(text):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * mult[text[-1].upper()] if text[-1].upper() in mult else int(text)


def memory_kib(pid):
    """(Rss, Pss) of pid in KiB from smaps_rollup."""
    rss = pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


class Sampler(threading.Thread):
    """Samples the server's memory every interval. Keeps the peaks while
    every session is still in DATA (the intake's own memory), and the peaks
    of the whole run, which include the deliveries that start as messages
    are queued, with the sessions open at the overall Rss peak."""

    def __init__(self, pid, sessions_open, all_open, interval=0.1):
        super().__init__(daemon=True)
        self.pid, self.sessions_open, self.all_open = pid, sessions_open, all_open
        self.interval = interval
        self.data_rss = self.data_pss = 0
        self.peak_rss = self.peak_pss = 0
        self.open_at_peak = 0
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                rss, pss = memory_kib(self.pid)
            except OSError:
                return
            self.samples += 1
            open_now = self.sessions_open()
            if open_now == self.all_open:
                self.data_rss = max(self.data_rss, rss)
                self.data_pss = max(self.data_pss, pss)
            if rss > self.peak_rss:
                self.peak_rss, self.open_at_peak = rss, open_now
            self.peak_pss = max(self.peak_pss, pss)
            time.sleep(self.interval)


class Session:
    """One client: a small state machine over a non-blocking socket."""

    STEPS = [b"EHLO client.bench.test\r\n", b"MAIL FROM:<sender@bench.test>\r\n",
             b"RCPT TO:<user@bench.test>\r\n", b"DATA\r\n"]

    def __init__(self, port, size):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setblocking(False)
        self.lines = size // len(LINE)  # the message: this many 1000-byte lines
        self.step = -1                  # -1: waiting for the greeting
        self.inbuf = b""
        self.queued = 0                 # message lines queued for the socket
        self.out = collections.deque()  # bytes waiting for the socket
        self.finished = False           # the "." line is queued
        self.reply = None               # the reply to the message
        self.in_data = False

    def on_readable(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            if self.reply is None:
                self.reply = "connection closed"
            self.in_data = False
            return
        self.inbuf += chunk
        while b"\r\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\r\n", 1)
            if len(line) >= 4 and line[3:4] == b"-":
                continue
            self.on_reply(line.decode(errors="replace"))

    def on_reply(self, line):
        if self.in_data:
            self.reply = line
            self.in_data = False
            return
        self.step += 1
        if self.step < len(self.STEPS):
            self.out.append(self.STEPS[self.step])
        elif line.startswith("354"):
            self.in_data = True
        else:
            self.reply = line

    def due(self, fraction):
        """Queues the message up to fraction of it, the "." line at the end."""
        want = self.lines if fraction >= 1 else int(self.lines * fraction)
        per_block = len(BLOCK) // len(LINE)
        while self.queued < want:
            n = min(per_block, want - self.queued)
            self.out.append(BLOCK[:n * len(LINE)])
            self.queued += n
        if fraction >= 1 and not self.finished:
            self.out.append(b".\r\n")
            self.finished = True

    def flush(self):
        while self.out:
            head = self.out[0]
            try:
                n = self.sock.send(head)
            except BlockingIOError:
                return
            except OSError:
                self.out.clear()
                return
            if n < len(head):
                self.out[0] = head[n:]
                return
            self.out.popleft()


def pump(sessions, sel, until, predicate):
    while time.monotonic() < until and not predicate():
        for key, _ in sel.select(0.05):
            key.data.on_readable()
        for s in sessions:
            s.flush()


def run_size(binary, workdir, n, size, seconds):
    port = free_port()
    extra = "  max_message_size: %d\n  deliver_at_once: true\n" % (size + SLACK)
    proc, log_path = start_server(binary, workdir, port, extra)
    result = {"sessions": n, "message_bytes": size, "seconds": seconds}
    try:
        wait_listening(port, proc)
        time.sleep(0.5)
        base_rss, base_pss = memory_kib(proc.pid)
        sel = selectors.DefaultSelector()
        sessions = []
        for _ in range(n):
            s = Session(port, size)
            sel.register(s.sock, selectors.EVENT_READ, s)
            sessions.append(s)
        pump(sessions, sel, time.monotonic() + 60, lambda: all(s.in_data for s in sessions))
        ready = sum(s.in_data for s in sessions)
        sampler = Sampler(proc.pid, lambda: sum(s.in_data for s in sessions), ready)
        sampler.start()
        began = time.monotonic()
        while True:
            fraction = (time.monotonic() - began) / seconds
            for s in sessions:
                if s.in_data:
                    s.due(fraction)
            pump(sessions, sel, time.monotonic() + 0.05, lambda: False)
            if fraction >= 1 and all(not s.out for s in sessions):
                break
        pump(sessions, sel, time.monotonic() + 120,
             lambda: all(s.reply is not None for s in sessions))
        elapsed = time.monotonic() - began
        time.sleep(0.5)
        sampler.done.set()
        sampler.join()
        queued = sum(1 for s in sessions if s.reply and s.reply.startswith("250 "))
        replies = {}
        for s in sessions:
            key = (s.reply or "no reply").split(" Queued as ")[0][:60]
            replies[key] = replies.get(key, 0) + 1
        for s in sessions:
            s.sock.close()
        bound = 64 * 1024 + 128 * ready
        result.update({
            "stored_bytes": sessions[0].lines * len(LINE), "in_data": ready, "queued": queued, "elapsed_s": round(elapsed, 1),
            "base_rss_mib": round(base_rss / 1024, 1), "base_pss_mib": round(base_pss / 1024, 1),
            "data_rss_mib": round(sampler.data_rss / 1024, 1),
            "data_pss_mib": round(sampler.data_pss / 1024, 1),
            "peak_rss_mib": round(sampler.peak_rss / 1024, 1),
            "peak_pss_mib": round(sampler.peak_pss / 1024, 1),
            "open_at_peak": sampler.open_at_peak, "samples": sampler.samples,
            "bound_mib": round(bound / 1024, 1), "within_bound": sampler.peak_rss <= bound,
            "replies": replies,
        })
    finally:
        stop_server(proc)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--sizes", default="1M,4M,16M", help="message sizes (default %(default)s)")
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=60, help="time each message takes")
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."),
                    help="where the scratch directory goes (a real disk, not tmpfs)")
    ap.add_argument("--json", action="store_true", help="one JSON line per size")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < a.sessions + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.sessions + 1000), hard))
    binary = os.path.abspath(a.bin)
    rows = []
    for text in a.sizes.split(","):
        size = parse_size(text)
        work = tempfile.mkdtemp(prefix="postern-mem-", dir=a.dir)
        try:
            r = run_size(binary, work, a.sessions, size, a.seconds)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        rows.append(r)
        if a.json:
            print(json.dumps(r), flush=True)
        else:
            print("%4d sessions x %6.1f MiB: all in DATA: RSS %7.1f MiB, PSS %7.1f MiB; "
                  "whole run: RSS %7.1f MiB (%d open), PSS %7.1f MiB; bound %.1f MiB: %s; "
                  "%d of %d queued in %.0f s"
                  % (r["sessions"], size / 1048576, r["data_rss_mib"], r["data_pss_mib"],
                     r["peak_rss_mib"], r["open_at_peak"], r["peak_pss_mib"], r["bound_mib"],
                     "within" if r["within_bound"] else "OVER", r["queued"], r["sessions"],
                     r["elapsed_s"]), flush=True)


if __name__ == "__main__":
    main()
