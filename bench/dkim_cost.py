#!/usr/bin/python3
"""What DKIM signing costs the server per message: the CPU time postern
spends on N relayed messages (4 KiB, from a loopback client, so each copy
is signed when it leaves), with no key, with an RSA-2048 key and with an
Ed25519 key, in the same run. CPU is the process's user plus system time
from /proc, read before the load and after the last copy reached the
exchanger; everything but the signing (intake, queue, delivery) is the same
in all three, so the differences are the signing.

Runs as root in a private network namespace (like the end-to-end
scenarios): a loopback dnsmasq answers the exchanger's MX, and a scripted
exchanger on 127.0.0.90:25 takes the copies. Every load is bounded in
messages and time; the server is our child and is stopped by its PID.

    /usr/bin/python3 bench/dkim_cost.py --bin build/postern
    /usr/bin/python3 bench/dkim_cost.py --bin build/postern --messages 1000 --rounds 3
"""
import argparse
import os
import shutil
import smtplib
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import mxlab  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def body(size):
    line = "The quick brown fox jumps over the lazy dog, again and again.\r\n"
    text = ""
    while len(text) < size:
        text += line
    return text


def send(port, count, size, first):
    raw = body(size)
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        s.ehlo("bench.test")
        for i in range(first, first + count):
            msg = ("From: Alice <alice@local.test>\r\nTo: bob@remote.test\r\n"
                   "Subject: bench %d\r\nMessage-ID: <%d@local.test>\r\n\r\n%s" % (i, i, raw))
            s.sendmail("alice@local.test", ["bob@remote.test"], msg.encode())


def delivered(peer):
    return sum(1 for s in peer.sessions if s["data"].endswith(b"\r\n.\r\n"))


def run_mode(mode, peer, messages, size, limit):
    with harness.Workdir("postern-dkim-bench-") as wd:
        dkim = ""
        if mode != "off":
            key = wd.join("k.key")
            args = ["openssl", "genpkey", "-out", key, "-algorithm"]
            args += ["RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if mode == "rsa" else ["ED25519"]
            subprocess.run(args, check=True, capture_output=True)
            dkim = ("    dkim:\n      selector: s1\n      key_file: %s\n      algorithm: %s\n"
                    % (key, "rsa" if mode == "rsa" else "ed25519"))
        port = harness.free_port()
        rest = "domains:\n  - name: local.test\n    local_delivery: true\n" + dkim
        text = harness.config(port, "relay_allowed: true\ndeliver_at_once: true", rest,
                              hostname="mx.local.test")
        wd.write("server.yaml", text)
        p = harness.Postern(["-config", "server.yaml"], wd.path)
        try:
            harness.wait_port(port)
            base = delivered(peer)
            send(port, 20, size, 0)  # warm-up, left out
            harness.wait_for(lambda: delivered(peer) >= base + 20, "warm-up", timeout=limit)
            before = cpu_seconds(p.proc.pid)
            start = time.monotonic()
            send(port, messages, size, 20)
            harness.wait_for(lambda: delivered(peer) >= base + 20 + messages, "the load",
                             timeout=limit)
            seconds = time.monotonic() - start
            used = cpu_seconds(p.proc.pid) - before
            signed = len(p.events("dkim_signed"))
        finally:
            p.interrupt()
    return {"mode": mode, "messages": messages, "cpu_ms_per_msg": used * 1000.0 / messages,
            "seconds": seconds, "signed": signed}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("POSTERN_BIN", "build/postern"))
    ap.add_argument("--messages", type=int, default=500)
    ap.add_argument("--size", type=int, default=4096, help="body bytes (default 4096)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--limit", type=float, default=120, help="seconds per load at most")
    a = ap.parse_args()
    harness.BIN = os.path.abspath(a.bin)
    if not shutil.which("dnsmasq"):
        sys.exit("dnsmasq not found")
    harness.in_private_netns()
    results = {m: [] for m in ("off", "rsa", "ed25519")}
    with harness.Workdir("postern-dkim-lab-") as lab_dir, mxlab.Lab(lab_dir.path) as lab:
        lab.dns(mx=[("remote.test", "mx.remote.test", 10)],
                hosts=[("mx.remote.test", "127.0.0.90")])
        peer = lab.peer("127.0.0.90")
        for rnd in range(a.rounds):
            for mode in results:
                r = run_mode(mode, peer, a.messages, a.size, a.limit)
                results[mode].append(r)
                print("round %d  %-8s %5d messages  %6.3f ms CPU per message  %5.1f s  %d signed"
                      % (rnd + 1, mode, r["messages"], r["cpu_ms_per_msg"], r["seconds"],
                         r["signed"]), flush=True)
    off = statistics.median(r["cpu_ms_per_msg"] for r in results["off"])
    print()
    for mode, rs in results.items():
        med = statistics.median(r["cpu_ms_per_msg"] for r in rs)
        print("%-8s median %6.3f ms CPU per message  (%+.3f ms beside no key)" % (mode, med, med - off))


if __name__ == "__main__":
    main()
