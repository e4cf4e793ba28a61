#!/usr/bin/python3
"""Acceptance latency of postern during a login flood, beside the same
figure without one, in the same run: for every message, the time from the
client's end of DATA (the "." line sent) to the "250 2.0.0 Queued as" read
back, over one SMTP session from 127.0.0.1, reported as median, 99th
percentile and maximum per phase.

Phases: quiet, then a flood of logins with the right password (so no
lockout ever stops it) from many loopback addresses (127.0.0.2 to
127.0.0.251, each a client network of its own), then quiet again. The
flood is SMTP AUTH PLAIN over STARTTLS on the submission listener, console
logins (HTTP POST /login), or both; the passwords are bcrypt of cost 10,
as the server itself hashes them. Flood workers are processes of their
own, so the measuring session does not wait on them for Python's lock.
Every phase is bounded in messages and seconds; the server is our child,
stopped by its PID. Put the scratch directory on the queue's real disk.

    bench/login_flood.py --bin build/postern
    bench/login_flood.py --bin build/postern --flood smtp --workers 16 --messages 300
"""
import argparse
import base64
import http.client
import json
import math
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_load import free_port, stop_server, wait_listening  # noqa: E402

with warnings.catch_warnings():
    # bcrypt through libxcrypt: deprecated in 3.11, present in Debian 12's.
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

PASSWORD = "bench login pass"
CONFIG = """server:
  hostname: bench.postern.test
  listen: "127.0.0.1:%(mta)d"
  submission_listen: "127.0.0.1:%(submission)d"
  submission_auth: true
  queue_path: ./queue
  data_path: ./data
tls:
  enabled: true
  mode: file
  cert_file: ./cert.pem
  key_file: ./key.pem
domains:
  - name: bench.test
    local_delivery: true
mailboxes:
  - address: user@bench.test
    local_inbox: true
    password_hash: "%(hash)s"
admin:
  enabled: true
  listen_http: "127.0.0.1:%(http)d"
  username: admin
  password_hash: "%(hash)s"
"""
BODY = ("From: sender@bench.test\r\nTo: user@bench.test\r\nSubject: latency\r\n\r\n" +
        "x" * 60 + "\r\n") * 60


def start(binary, work, ports):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                    "-days", "2", "-subj", "/CN=bench.postern.test"],
                   cwd=work, check=True, capture_output=True)
    hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    with open(os.path.join(work, "server.yaml"), "w") as f:
        f.write(CONFIG % dict(ports, hash=hashed))
    log_path = os.path.join(work, "postern.log")
    proc = subprocess.Popen([binary, "-config", "server.yaml"], cwd=work,
                            stdout=open(log_path, "wb"), stderr=subprocess.DEVNULL)
    return proc


def reply(f):
    while True:
        line = f.readline()
        if not line:
            raise ConnectionError("connection closed")
        if line[3:4] != b"-":
            return line.decode(errors="replace").rstrip("\r\n")


# ---- the flood ----------------------------------------------------------------

# One client context per process: building one per login (and loading the
# system's CA store each time) would cost the client more CPU than the
# server's handshake, and the flood would measure Python, not postern.
_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
_TLS.check_hostname = False
_TLS.verify_mode = ssl.CERT_NONE


def smtp_login(port, source):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    try:
        f = sock.makefile("rb")
        reply(f)
        sock.sendall(b"EHLO flood.bench\r\nSTARTTLS\r\n")
        reply(f)
        if not reply(f).startswith("220"):
            return "other"
        tls = _TLS.wrap_socket(sock)
        f = tls.makefile("rb")
        token = base64.b64encode(("\0user@bench.test\0" + PASSWORD).encode()).decode()
        tls.sendall(("EHLO flood.bench\r\nAUTH PLAIN %s\r\nQUIT\r\n" % token).encode())
        reply(f)
        got = reply(f)
        return "ok" if got.startswith("235") else "refused" if got.startswith("454") else "other"
    finally:
        sock.close()


def console_login(port, source):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.request("POST", "/login", urllib.parse.urlencode({"username": "admin",
                                                            "password": PASSWORD}),
                  {"Content-Type": "application/x-www-form-urlencoded"})
        status = c.getresponse().status
        return "ok" if status == 302 else "refused" if status in (429, 503) else "other"
    finally:
        c.close()


def flood_worker(kind, ports, index, stop, counts):
    """One flood process: logins one after another, from a new source each time."""
    n = 0
    while not stop.is_set():
        source = "127.0.0.%d" % (2 + (index * 37 + n) % 250)
        n += 1
        try:
            if kind == "smtp":
                outcome = smtp_login(ports["submission"], source)
            else:
                outcome = console_login(ports["http"], source)
        except (OSError, ConnectionError, ssl.SSLError):
            outcome = "error"
        with counts.get_lock():
            counts[["ok", "refused", "other", "error"].index(outcome)] += 1


# ---- the measurement ----------------------------------------------------------

def latencies(port, messages, limit):
    """Milliseconds from the end of DATA to the 250, per message, over one session."""
    out = []
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = sock.makefile("rb")
    reply(f)
    sock.sendall(b"EHLO measure.bench\r\n")
    reply(f)
    deadline = time.monotonic() + limit
    for _ in range(messages):
        if time.monotonic() > deadline:
            break
        for line in (b"MAIL FROM:<sender@bench.test>\r\n", b"RCPT TO:<user@bench.test>\r\n",
                     b"DATA\r\n"):
            sock.sendall(line)
            reply(f)
        sock.sendall(BODY.encode())
        t0 = time.perf_counter()
        sock.sendall(b".\r\n")
        got = reply(f)
        t1 = time.perf_counter()
        if not got.startswith("250"):
            raise RuntimeError("message refused: " + got)
        out.append((t1 - t0) * 1000.0)
    sock.sendall(b"QUIT\r\n")
    sock.close()
    return out


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, math.ceil(p / 100.0 * len(ordered)) - 1))
    return ordered[k]


def summary(values):
    return {"messages": len(values), "median_ms": round(statistics.median(values), 2),
            "p99_ms": round(percentile(values, 99), 2), "max_ms": round(max(values), 2)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--flood", choices=("smtp", "console", "both"), default="both")
    ap.add_argument("--workers", type=int, default=16, help="flood processes (default 16)")
    ap.add_argument("--messages", type=int, default=200, help="messages per phase (default 200)")
    ap.add_argument("--limit", type=float, default=120, help="seconds per phase at most")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."),
                    help="where the scratch directory goes (a real disk, not tmpfs)")
    ap.add_argument("--json", action="store_true", help="one JSON line per phase")
    a = ap.parse_args()
    binary = os.path.abspath(a.bin)
    kinds = ["smtp", "console"] if a.flood == "both" else [a.flood]
    for rnd in range(a.rounds):
        work = tempfile.mkdtemp(prefix="postern-loginflood-", dir=a.dir)
        ports = {"mta": free_port(), "submission": free_port(), "http": free_port()}
        proc = start(binary, work, ports)
        try:
            wait_listening(ports["mta"], proc)
            wait_listening(ports["submission"], proc)
            wait_listening(ports["http"], proc)
            latencies(ports["mta"], 20, a.limit)  # warm-up, left out
            phases = [("quiet", latencies(ports["mta"], a.messages, a.limit), None)]
            stop = multiprocessing.Event()
            counts = multiprocessing.Array("l", 4)
            workers = [multiprocessing.Process(
                target=flood_worker, args=(kinds[i % len(kinds)], ports, i, stop, counts))
                for i in range(a.workers)]
            for w in workers:
                w.start()
            time.sleep(3)  # let the flood fill the password pool
            with counts.get_lock():
                before = list(counts)
            t0 = time.monotonic()
            flooded = latencies(ports["mta"], a.messages, a.limit)
            secs = time.monotonic() - t0
            with counts.get_lock():
                during = [x - y for x, y in zip(counts, before)]
            stop.set()
            for w in workers:
                w.join(30)
                if w.is_alive():
                    w.terminate()  # our own child, by its handle
            phases.append(("flood", flooded, {k: round(v / secs, 1) for k, v in
                                              zip(("ok", "refused", "other", "error"), during)}))
            phases.append(("quiet again", latencies(ports["mta"], a.messages, a.limit), None))
        finally:
            stop_server(proc)
            shutil.rmtree(work, ignore_errors=True)
        for name, values, rates in phases:
            rec = dict(round=rnd + 1, phase=name, flood=a.flood if rates else "none",
                       workers=a.workers if rates else 0, **summary(values))
            if rates:
                rec["logins_per_s"] = rates
            if a.json:
                print(json.dumps(rec), flush=True)
            else:
                extra = ("  logins/s: %s" % " ".join("%s %s" % kv for kv in rates.items())
                         if rates else "")
                print("round %d  %-11s %4d msgs  end of DATA -> 250: median %7.2f ms  "
                      "p99 %8.2f ms  max %8.2f ms%s" % (
                          rnd + 1, name, rec["messages"], rec["median_ms"], rec["p99_ms"],
                          rec["max_ms"], extra), flush=True)


if __name__ == "__main__":
    main()
