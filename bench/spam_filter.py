#!/usr/bin/python3
"""Acceptance with the spam filter on beside off, in the same run: Postfix's
smtp-source sends 4 KiB messages (20 sessions by default) to postern with
no spam_filter block, with one pointing at a fake filter that answers at
once (our own cost: the check's round trip and, when the filter adds a
header, the copy of the message), and with one pointing at a private
rspamd on loopback (the filter's cost besides ours). Reported as messages
accepted per second, postern's own CPU time per message (user and
system, delivery to the local mailbox included), and the median of the
check's time as logged ("spam_check" ms). Everything started here is stopped by its PID.

    bench/spam_filter.py --bin build/postern --rounds 3 --dir /var/tmp
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_load  # noqa: E402

RSPAMD_CONF = """.include "$CONFDIR/common.conf"
options {
    pidfile = "$RUNDIR/rspamd.pid";
    .include "$CONFDIR/options.inc"
}
logging {
    type = "file";
    filename = "$LOGDIR/rspamd.log";
    level = "warning";
}
worker "normal" {
    bind_socket = "127.0.0.1:%d";
    .include "$CONFDIR/worker-normal.inc"
}
"""
MILTER_HEADERS = 'use = ["authentication-results"];\nskip_local = false;\n'


def fake_filter(port, reply):
    """An HTTP filter in a thread of its own that reads each request and
    answers reply at once, keeping nothing."""
    body = json.dumps(reply).encode()
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))

    async def serve(reader, writer):
        try:
            headers = await reader.readuntil(b"\r\n\r\n")
            for line in headers.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    await reader.readexactly(int(line.split(b":")[1]))
            writer.write(head + body)
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()

    loop = asyncio.new_event_loop()
    ready = threading.Event()

    async def main():
        await asyncio.start_server(serve, "127.0.0.1", port, backlog=512)
        ready.set()
        await asyncio.Event().wait()

    threading.Thread(target=lambda: loop.run_until_complete(main()), daemon=True).start()
    ready.wait(10)


def start_rspamd(work, port):
    for sub in ("db", "run", "log", "local.d"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    with open(os.path.join(work, "rspamd.conf"), "w") as f:
        f.write(RSPAMD_CONF % port)
    with open(os.path.join(work, "local.d", "milter_headers.conf"), "w") as f:
        f.write(MILTER_HEADERS)
    args = ["rspamd", "-f", "-c", os.path.join(work, "rspamd.conf"),
            "--var=LOCAL_CONFDIR=" + work, "--var=DBDIR=" + os.path.join(work, "db"),
            "--var=RUNDIR=" + os.path.join(work, "run"),
            "--var=LOGDIR=" + os.path.join(work, "log")]
    if os.getuid() == 0:
        args += ["-i", "-u", "root", "-g", "root"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ping" % port, timeout=2):
                return proc
        except OSError:
            time.sleep(0.2)
    os.killpg(proc.pid, signal.SIGTERM)
    sys.exit("rspamd did not start")


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def check_ms(log_path):
    ms = []
    with open(log_path, "rb") as f:
        for line in f:
            if b'"msg":"spam_check"' in line:
                ms.append(json.loads(line)["ms"])
    return statistics.median(ms) if ms else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--limit", type=float, default=120)
    ap.add_argument("--dir", default=os.environ.get("POSTERN_BENCH_DIR", "."))
    a = ap.parse_args()
    for tool in ("smtp-source", "rspamd"):
        if not shutil.which(tool):
            sys.exit(tool + " not found")
    binary = os.path.abspath(a.bin)
    quiet, marked = smtp_load.free_port(), smtp_load.free_port()
    fake_filter(quiet, {"action": "no action", "score": 0.5, "required_score": 15})
    fake_filter(marked, {"action": "add header", "score": 7, "required_score": 15,
                         "milter": {"add_headers": {"Authentication-Results": "bench; none"}}})
    rspamd_dir = tempfile.mkdtemp(prefix="postern-bench-rspamd-", dir=a.dir)
    rspamd_port = smtp_load.free_port()
    rspamd = start_rspamd(rspamd_dir, rspamd_port)
    block = 'spam_filter:\n  rspamd_url: "http://127.0.0.1:%d"\n'
    variants = [("off", ""), ("fake, no action", block % quiet),
                ("fake, add header", block % marked), ("rspamd", block % rspamd_port)]
    results = {name: [] for name, _ in variants}
    try:
        for rnd in range(a.rounds):
            for name, extra in variants:
                work = tempfile.mkdtemp(prefix="postern-bench-", dir=a.dir)
                port = smtp_load.free_port()
                proc, log_path = smtp_load.start_server(binary, work, port, extra)
                try:
                    smtp_load.wait_listening(port, proc)
                    smtp_load.load(port, 2, 20, a.size, a.limit)  # warm-up
                    base = smtp_load.accepted(log_path)
                    cpu0 = cpu_seconds(proc.pid)
                    secs, rc, err = smtp_load.load(port, a.sessions, a.messages, a.size, a.limit)
                    time.sleep(0.2)
                    n = smtp_load.accepted(log_path) - base
                    cpu = (cpu_seconds(proc.pid) - cpu0) * 1000 / max(n, 1)
                    ms = check_ms(log_path)
                finally:
                    smtp_load.stop_server(proc)
                rate = n / secs if secs > 0 else 0.0
                results[name].append((rate, ms, cpu))
                print("round %d  %-17s %5d/%d accepted in %6.2fs  %7.1f msg/s  "
                      "postern CPU %.2f ms/msg  check median %s ms%s"
                      % (rnd + 1, name, n, a.messages, secs, rate, cpu, ms,
                         "  (smtp-source: %s)" % err[-120:] if rc else ""), flush=True)
                shutil.rmtree(work, ignore_errors=True)
    finally:
        os.killpg(rspamd.pid, signal.SIGTERM)
        rspamd.wait(30)
        shutil.rmtree(rspamd_dir, ignore_errors=True)
    print()
    for name, runs in results.items():
        rates = [r for r, _, _ in runs]
        ms = [m for _, m, _ in runs if m is not None]
        cpu = statistics.median(c for _, _, c in runs)
        print("%-17s median %.1f msg/s (min %.1f, max %.1f), CPU %.2f ms/msg%s" % (
            name, statistics.median(rates), min(rates), max(rates), cpu,
            "  check median of medians %s ms" % statistics.median(ms) if ms else ""))


if __name__ == "__main__":
    main()
