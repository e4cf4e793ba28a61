"""Clients that misbehave against the real binary: garbage and NUL bytes,
an endless line, a bare line feed, a client that hangs up in the middle of
DATA, hundreds of connections that never say a word, and a TLS client that
never starts its handshake. Each ends (or keeps) only its own session; the
others go on and the queue holds exactly the messages that were acknowledged."""
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """smtps_listen: "127.0.0.1:%(smtps)d"
qmgr_scan_interval: 1h"""
TLS = """tls:
  enabled: true
  cert_file: %(dir)s/cert.pem
  key_file: %(dir)s/key.pem
"""

GREETING = ["220 mx.example.test ESMTP ready"]


def session(port):
    t = harness.SMTPTranscript("127.0.0.1", port)
    check(t.reply() == GREETING, "greeting")
    return t


def deliver(port, body):
    t = session(port)
    t.cmd("EHLO ok.test")
    t.cmd("MAIL FROM:<s@elsewhere.test>")
    t.cmd("RCPT TO:<user@example.test>")
    check(t.cmd("DATA")[0].startswith("354"), "DATA refused")
    t.send(body + b".\r\n")
    reply = t.reply()
    check(reply[0].startswith("250 2.0.0 Queued as "), "not queued: %r" % reply)
    t.cmd("QUIT")
    t.close()
    return reply[0][len("250 2.0.0 Queued as "):]


def hung_up(t, timeout=5.0):
    """The server closed the connection (a reset counts: closing with unread
    input makes the kernel send one)."""
    t.sock.settimeout(timeout)
    try:
        return t.sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def bad_lines(port):
    cases = [
        ("garbage", b"\x01\x02\xfe\xff garbage\r\n", ["502 5.5.1 Command not recognized"], False),
        ("NUL bytes", b"NO\x00OP\r\n", ["502 5.5.1 Command not recognized"], False),
        ("line too long", b"A" * 5000 + b"\r\n", ["500 5.5.2 Line too long"], True),
        ("endless line", b"B" * 100000, ["500 5.5.2 Line too long"], True),
        ("bare LF", b"NOOP\n", None, True),
    ]
    for name, data, want, closes in cases:
        t = session(port)
        t.send(data)
        if want is not None:
            got = t.reply()
            check(got == want, "%s: got %r" % (name, got))
        if closes:
            check(hung_up(t), "%s: connection left open" % name)
        else:
            check(t.cmd("QUIT") == ["221 2.0.0 Bye"], "%s: session did not go on" % name)
        t.close()


def hang_up_mid_data(port, p):
    t = session(port)
    t.cmd("EHLO quitter.test")
    t.cmd("MAIL FROM:<s@elsewhere.test>")
    t.cmd("RCPT TO:<user@example.test>")
    t.cmd("DATA")
    t.send(b"Subject: never finished\r\n\r\nhalf a li")
    t.close()
    e = p.wait_event("data_read_error")
    check(e["err"] == "unexpected EOF in DATA", "data_read_error %r" % e)


def scenario(wd):
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "smtps": harness.free_port(), "dir": wd.path}
    text = harness.config(ports["mta"], SERVER % ports, (TLS % ports) + harness.ONE_MAILBOX)
    silent = []
    try:
        with harness.serving(wd, text) as p:
            p.wait_event("smtpd_listening", where=lambda e: e["role"] == "smtps")
            # A TLS client that connects and never sends its ClientHello.
            stuck_tls = socket.create_connection(("127.0.0.1", ports["smtps"]))
            # Hundreds of connections that never say a word after the greeting.
            for _ in range(300):
                s = socket.create_connection(("127.0.0.1", ports["mta"]), timeout=10)
                silent.append(s)
            for s in silent[:5]:
                check(s.recv(100) == b"220 mx.example.test ESMTP ready\r\n", "silent greeting")

            first = deliver(ports["mta"], b"Subject: one\r\n\r\nbody\r\n")
            bad_lines(ports["mta"])
            hang_up_mid_data(ports["mta"], p)

            # The implicit-TLS listener still serves others while one
            # handshake hangs.
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", ports["smtps"]), timeout=10) as raw:
                with ctx.wrap_socket(raw) as tls:
                    check(tls.recv(100) == b"220 mx.example.test ESMTP ready\r\n", "smtps greeting")

            second = deliver(ports["mta"], b"Subject: two\r\n\r\nbody\r\n")
            # Only what was acknowledged is in the queue (a queue manager, if
            # one runs, may already have taken it further).
            acked = {first + ".eml", first + ".meta.json", second + ".eml", second + ".meta.json"}
            names = set(os.listdir(wd.join("queue", "incoming")))
            check(names <= acked, "queue holds something unexpected: %r" % sorted(names))
            stuck_tls.close()
            check(p.proc.poll() is None, "postern died")
    finally:
        for s in silent:
            s.close()


if __name__ == "__main__":
    harness.run(scenario)
