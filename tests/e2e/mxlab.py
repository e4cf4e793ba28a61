"""A small outbound-mail lab for the delivery scenarios: inside
harness.in_private_netns(), a real DNS server (dnsmasq) answering MX and
address records, exchangers on 127.0.0.x:25 (Postfix's smtp-sink, or a
scripted Python peer where exact misbehaviour is needed), and deliver_probe,
which runs the outbound client once and prints its result as JSON.
Standard library only. Everything started here is stopped by Lab.close()."""

import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import harness

PROBE = os.environ.get("POSTERN_DELIVER_PROBE") or os.path.join(
    harness.ROOT, "build", "tests", "deliver", "deliver_probe")


def require_tools():
    if not os.access(PROBE, os.X_OK):
        harness.skip("deliver_probe missing: " + PROBE)
    for tool in ("dnsmasq", "smtp-sink"):
        if not shutil.which(tool):
            harness.skip(tool + " not installed")


class ScriptedPeer:
    """An exchanger on ip:25 that follows a script. replies maps a command
    verb to a list of replies, the n-th used for the n-th such command of a
    connection (defaults after the list runs out: everything accepted).
    mode: None, "silent" (says nothing), "endless" (streams a line that never
    ends) or "greeting-only" (greets, then listens and never answers).
    Records every connection: sessions[i] = {"commands": [...], "data": b""};
    order (shared between peers, if given) receives ip at each accept.
    tls: an ssl.SSLContext to switch to after a 220 reply to STARTTLS (the
    session then records "tls": the protocol version), or "broken" to hang
    up right after that 220, as a peer whose TLS stack fails would."""

    DEFAULTS = {"EHLO": "250 peer.test", "HELO": "250 peer.test", "MAIL": "250 2.1.0 ok",
                "RCPT": "250 2.1.5 ok", "DATA": "354 go ahead", ".": "250 2.0.0 queued",
                "QUIT": "221 bye", "RSET": "250 ok", "STARTTLS": "220 2.0.0 ready"}

    def __init__(self, ip, greeting="220 peer.test ESMTP", replies=None, mode=None, order=None,
                 tls=None):
        self.ip = ip
        self.greeting = greeting
        self.replies = replies or {}
        self.mode = mode
        self.tls = tls
        self.order = order if order is not None else []
        self.sessions = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, 25))
        self.sock.listen(16)
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def finished(self):
        """The sessions that carried a whole message (data up to its dot)."""
        return [s for s in self.sessions if s["data"].endswith(b"\r\n.\r\n")]

    def close(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.order.append(self.ip)
                session = {"commands": [], "data": b""}
                self.sessions.append(session)
            threading.Thread(target=self._serve, args=(conn, session), daemon=True).start()

    def _serve(self, conn, session):
        conn.settimeout(60)
        try:
            if self.mode == "silent":
                while conn.recv(4096):
                    pass
                return
            if self.mode == "endless":
                while not self.stopped:
                    conn.sendall(b"x" * 65536)
                return
            conn.sendall(self.greeting.encode() + (b"\r\n" if self.mode != "no-line-end" else b""))
            if self.mode in ("greeting-only", "no-line-end"):
                while conn.recv(4096):
                    pass
                return
            counts = {}
            buf = b""
            in_data = False
            while True:
                while b"\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                line, buf = buf.split(b"\n", 1)
                line += b"\n"
                if in_data:
                    session["data"] += line
                    if line != b".\r\n":
                        continue
                    in_data = False
                    verb = "."
                else:
                    text = line.decode("utf-8", "replace").rstrip("\r\n")
                    session["commands"].append(text)
                    verb = text.split(":")[0].split(" ")[0].upper()
                n = counts.get(verb, 0)
                counts[verb] = n + 1
                scripted = self.replies.get(verb, [])
                reply = scripted[n] if n < len(scripted) else self.DEFAULTS.get(verb, "500 what")
                if reply is None:
                    return  # hang up without a word
                conn.sendall(reply.encode() + b"\r\n")
                if verb == "STARTTLS" and reply.startswith("220") and self.tls is not None:
                    if self.tls == "broken":
                        return
                    conn = self.tls.wrap_socket(conn, server_side=True)
                    session["tls"] = conn.version()
                    buf = b""  # nothing sent in the clear counts after the upgrade
                    continue
                if verb == "DATA" and reply.startswith("354"):
                    in_data = True
                if verb == "QUIT":
                    return
        except OSError:
            return
        finally:
            conn.close()


class Sink:
    """Postfix's smtp-sink on ip:25, dumping each message into its own file."""

    def __init__(self, workdir, ip, extra=()):
        self.dir = os.path.join(workdir, "sink-" + ip)
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o777)  # smtp-sink writes as nobody
        self.log = open(os.path.join(workdir, "sink-%s.log" % ip), "wb")
        self.proc = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-d", self.dir + "/%M."] + list(extra) + [ip + ":25", "16"],
            stdout=self.log, stderr=self.log)
        harness.wait_port(25, ip)

    def messages(self):
        """Each received message as (smtp-sink headers dict of lists, message lines)."""
        out = []
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                lines = f.read().decode("utf-8", "replace").split("\n")
            headers, i = {}, 0
            while i < len(lines) and not lines[i].startswith("Received:"):
                key, _, value = lines[i].partition(": ")
                headers.setdefault(key, []).append(value)
                i += 1
            i += 1
            while i < len(lines) and lines[i].startswith("\t"):
                i += 1
            out.append((headers, lines[i:]))
        return out

    def wait_messages(self, count, timeout=10.0):
        # smtp-sink writes a file in place while the message arrives: take
        # the files only once their sizes have held still for one poll.
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            sizes = [os.path.getsize(os.path.join(self.dir, n))
                     for n in sorted(os.listdir(self.dir))]
            if len(sizes) >= count and sizes == last:
                return self.messages()
            last = sizes
            time.sleep(0.05)
        raise AssertionError("smtp-sink on %s got %d messages, wanted %d" % (
            self.dir, len(self.messages()), count))


def dns_answers(name, timeout=10.0):
    """True once the server on 127.0.0.1:53 answers a question about name."""
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", 15, 1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", 53))
                if s.recv(512)[:2] == b"\x12\x34":
                    return True
            except OSError:
                time.sleep(0.05)
    return False


class Lab:
    def __init__(self, workdir):
        self.workdir = workdir
        os.chmod(workdir, 0o755)  # smtp-sink (as nobody) must reach its dump directory
        self.procs = []
        self.peers = []
        self.sinks = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def dns(self, mx=(), hosts=(), extra=()):
        """Starts dnsmasq with mx = [(domain, host, preference)],
        hosts = [(name, ip)] and any extra options, logging every query to
        workdir/dnsmasq.log, and points /etc/resolv.conf at it. It answers
        for "test" as an authority would: a name it does not know there does
        not exist, a known name without the record asked for has no data.
        Names outside "test" are refused."""
        args = ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--local=/test/",
                "--port", "53",
                "--listen-address", "127.0.0.1", "--bind-interfaces",
                "--pid-file=" + os.path.join(self.workdir, "dnsmasq.pid")]
        args += ["--mx-host=%s,%s,%d" % m for m in mx]
        args += ["--host-record=%s,%s" % h for h in hosts]
        args += ["--log-queries", "--log-facility=-"] + list(extra)
        log = open(os.path.join(self.workdir, "dnsmasq.log"), "wb")
        self.procs.append(subprocess.Popen(args, stdout=log, stderr=log))
        harness.check(dns_answers(mx[0][0] if mx else "probe.test"), "dnsmasq does not answer")
        harness.private_resolv_conf(self.workdir)

    def exchangers(self, table):
        """One scripted exchanger per domain: table = [(domain, ip, peer
        options)]; dnsmasq answers MX mx.<domain> at ip for each. Returns
        the peers by domain."""
        self.dns(mx=[(d, "mx." + d, 10) for d, _, _ in table],
                 hosts=[("mx." + d, ip) for d, ip, _ in table])
        return {d: self.peer(ip, **opts) for d, ip, opts in table}

    def peer(self, ip, **kwargs):
        p = ScriptedPeer(ip, **kwargs)
        self.peers.append(p)
        return p

    def sink(self, ip, extra=()):
        s = Sink(self.workdir, ip, extra)
        self.sinks.append(s)
        self.procs.append(s.proc)
        return s

    def probe(self, mail_from, rcpts, message, forward=None, timeout="10s", hostname=None):
        """Runs the client once; returns its result as a dict."""
        path = os.path.join(self.workdir, "message.eml")
        with open(path, "wb") as f:
            f.write(message if isinstance(message, bytes) else message.encode())
        args = [PROBE, "--from", mail_from, "--timeout", timeout]
        for r in rcpts:
            args += ["--rcpt", r]
        if forward is not None:
            args += ["--forward", forward]
        if hostname is not None:
            args += ["--hostname", hostname]
        out = subprocess.run(args + [path], capture_output=True, timeout=200)
        harness.check(out.returncode == 0, "probe failed: %r" % out.stderr)
        result = json.loads(out.stdout.decode().strip().splitlines()[-1])
        flags = [result["success"], result["permanent"], result["temporary"]]
        harness.check(flags.count(True) == 1, "not exactly one flag: %r" % result)
        return result

    def close(self):
        for p in self.peers:
            p.close()
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
