"""A real Postfix relaying an 8-bit MIME message to us. Without
smtp_extensions we announce no 8BITMIME and Postfix re-encodes the body as
quoted-printable on the way (which breaks a DKIM signature over it); with
smtp_extensions on it declares BODY=8BITMIME and the body arrives byte for
byte. Postfix runs as a private instance with its own configuration and
queue under the scratch directory, submitting through its sendmail."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

BODY = ("naïve café, über straße\r\n" * 3).encode("utf-8")
MESSAGE = (b"From: sender@relay.test\r\nTo: user@example.test\r\nSubject: eight bit\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Content-Transfer-Encoding: 8bit\r\n\r\n" + BODY)

def relay_through_postfix(wd, name, server):
    """Runs postern with server keys, lets Postfix relay MESSAGE to it and
    returns the stored copy."""
    port = harness.free_port()
    sub = harness.Workdir()
    with sub:
        text = harness.config(port, server + "\nqmgr_scan_interval: 1h",
                              hostname="mx.example.test")
        with harness.serving(sub, text, port=port) as p:
            pf = harness.Postfix(os.path.join(wd.path, name), "relay.test", port)
            try:
                pf.start()
                pf.send("sender@relay.test", "user@example.test", MESSAGE)
                e = harness.wait_for(lambda: p.events("message_accepted"),
                                     "postfix to relay the message; its log:\n" + pf.log(),
                                     timeout=60)
            finally:
                pf.stop()
            queue_id = e[0]["queue_id"]
            # The message waits in incoming for the next scan, an hour away.
            with open(sub.join("queue", "incoming", queue_id + ".eml"), "rb") as f:
                return f.read(), pf.log()


def scenario(wd):
    for tool in ("postfix", "postconf", "sendmail"):
        if not shutil.which(tool):
            harness.skip(tool + " not installed")
    if os.geteuid() != 0 or not os.path.exists("/etc/postfix/master.cf"):
        harness.skip("a private Postfix needs root and /etc/postfix/master.cf")
    os.chmod(wd.path, 0o755)  # Postfix's daemons run as postfix

    stored, log = relay_through_postfix(wd, "plain", "")
    check(BODY not in stored and b"Content-Transfer-Encoding: quoted-printable" in stored,
          "without 8BITMIME Postfix did not re-encode:\n%r\n%s" % (stored, log))

    stored, log = relay_through_postfix(wd, "ext", "smtp_extensions: true")
    check(stored.endswith(b"\r\n\r\n" + BODY) and b"Content-Transfer-Encoding: 8bit" in stored,
          "the 8-bit body changed on the way:\n%r\n%s" % (stored, log))


if __name__ == "__main__":
    harness.run(scenario, netns="if-possible")
