"""TLS on the receiving side with a real certificate pair made by openssl:
STARTTLS offered on the plain listeners and withdrawn once TLS is up, the
client greeting again over TLS, the implicit-TLS listener speaking TLS from
the first byte, and mail accepted over both (smtplib and swaks)."""
import os
import shutil
import smtplib
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """submission_listen: "127.0.0.1:%(submission)d"
smtps_listen: "127.0.0.1:%(smtps)d"
qmgr_scan_interval: 1h"""
TLS = harness.TLS_FILES


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def send(s, body):
    code, _ = s.mail("sender@elsewhere.test")
    check(code == 250, "MAIL %d" % code)
    code, _ = s.rcpt("user@example.test")
    check(code == 250, "RCPT %d" % code)
    code, resp = s.data(body)
    check(code == 250 and resp.startswith(b"2.0.0 Queued as "), "DATA %d %r" % (code, resp))
    return resp.decode()[len("2.0.0 Queued as "):]


def stored(wd, queue_id):
    """The queued message, which waits in incoming for the next scan (an
    hour away here)."""
    with open(wd.join("queue", "incoming", queue_id + ".eml"), "rb") as f:
        return f.read()


def starttls(port, wd):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("c.test")
    check(s.has_extn("starttls"), "STARTTLS not offered on port %d" % port)
    code, resp = s.starttls(context=client_context())
    check(code == 220 and resp == b"2.0.0 Ready to start TLS", "STARTTLS %d %r" % (code, resp))
    check(s.sock.version() in ("TLSv1.2", "TLSv1.3"), "protocol %s" % s.sock.version())
    # Before a new greeting a transaction is out of sequence.
    code, resp = s.docmd("MAIL FROM:<a@elsewhere.test>")
    check(code == 503, "MAIL before EHLO over TLS: %d %r" % (code, resp))
    code, _ = s.ehlo("c.test")
    check(code == 250 and not s.has_extn("starttls"), "STARTTLS still offered under TLS")
    code, resp = s.docmd("STARTTLS")
    check((code, resp) == (502, b"5.5.1 STARTTLS not available"), "second STARTTLS %r" % resp)
    body = b"Subject: over starttls\r\n\r\nsecret\r\n"
    queue_id = send(s, body)
    s.quit()
    check(stored(wd, queue_id) == body, "starttls message stored wrong")


def implicit(port, wd):
    s = smtplib.SMTP_SSL("127.0.0.1", port, timeout=30, context=client_context())
    code, _ = s.ehlo("c.test")
    check(code == 250 and not s.has_extn("starttls"), "implicit TLS offers STARTTLS")
    body = b"Subject: over smtps\r\n\r\nsecret too\r\n"
    queue_id = send(s, body)
    s.quit()
    check(stored(wd, queue_id) == body, "smtps message stored wrong")

    # Plain text on the TLS port is not SMTP: the handshake fails, nothing is
    # queued, and the listener carries on.
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.send(b"EHLO plain.test\r\n")
    check(t.closed(), "plain text on the smtps port was not dropped")
    t.close()


def swaks(port):
    binary = shutil.which("swaks")
    if not binary:
        print("swaks not installed; skipping that client")
        return
    out = subprocess.run(
        [binary, "--server", "127.0.0.1:%d" % port, "--tls", "--from", "s@elsewhere.test",
         "--to", "user@example.test", "--body", "via swaks over tls"],
        capture_output=True, text=True, timeout=60)
    check(out.returncode == 0 and "250 2.0.0 Queued as " in out.stdout,
          "swaks --tls failed: %s %s" % (out.stdout, out.stderr))


def scenario(wd):
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "smtps": harness.free_port(), "dir": wd.path}
    text = harness.config(ports["mta"], SERVER % ports, (TLS % ports) + harness.ONE_MAILBOX)
    with harness.serving(wd, text) as p:
        for role in ("mta", "submission", "smtps"):
            e = p.wait_event("smtpd_listening", where=lambda e, r=role: e["role"] == r)
            check(e["addr"] == "127.0.0.1:%d" % ports[role], "%s listening %r" % (role, e))
        starttls(ports["mta"], wd)
        starttls(ports["submission"], wd)
        implicit(ports["smtps"], wd)
        swaks(ports["mta"])
        p.wait_event("write_banner_failed")


if __name__ == "__main__":
    harness.run(scenario)
