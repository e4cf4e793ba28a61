"""Receiving mail with the real binary and real clients: a raw conversation
whose every reply is checked byte for byte, the message landing in the queue
as a complete pair whose .eml is exactly what was sent after unstuffing,
refusals (relay denied, unknown user) that leave the transaction going,
lower-case verbs, MAIL with SIZE and with the null path, and the same
through Python's smtplib and swaks."""
import json
import os
import shutil
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = "max_message_size: 4096\nqmgr_scan_interval: 1h"
REST = harness.ONE_MAILBOX + """aliases:
  - address: team@example.test
    destinations: [user@example.test]
"""


def queued_copy(wd, queue_id):
    """The stored message and its record: in incoming, where an accepted
    message waits for the next scan (an hour away here)."""
    with open(wd.join("queue", "incoming", queue_id + ".eml"), "rb") as f:
        raw = f.read()
    with open(wd.join("queue", "incoming", queue_id + ".meta.json")) as f:
        return raw, json.load(f)


def raw_conversation(port, wd, p):
    t = harness.SMTPTranscript("127.0.0.1", port)
    check(t.reply() == ["220 mx.example.test ESMTP ready"], "greeting")
    steps = [
        ("EHLO client.test", ["250-mx.example.test greets client.test", "250 SIZE 4096"]),
        ("NOOP", ["250 2.0.0 OK"]),
        ("VRFY user", ["502 5.5.1 Command not recognized"]),
        ("RCPT TO:<user@example.test>", ["503 5.5.1 Bad sequence of commands"]),
        ("MAIL FROM:sender@elsewhere.test", ["501 5.1.7 Bad mailbox syntax"]),
        ("MAIL FROM: <Sender@Elsewhere.test> SIZE=321", ["250 2.1.0 OK"]),
        ("DATA", ["503 5.5.1 Bad sequence of commands"]),
        ("RCPT TO:<someone@elsewhere.test>", ["554 5.7.1 Relay access denied"]),
        ("RCPT TO:<nobody@example.test>", ["550 5.1.1 User unknown"]),
        ("RCPT TO:<>", ["501 5.1.3 Bad recipient address syntax"]),
        ("RCPT TO:<User@Example.test>", ["250 2.1.5 OK"]),
        ("RCPT TO:<team@example.test>", ["250 2.1.5 OK"]),
        ("DATA", ["354 Go ahead, end data with <CR><LF>.<CR><LF>"]),
    ]
    for line, want in steps:
        got = t.cmd(line)
        check(got == want, "%s: got %r, want %r" % (line, got, want))
    body = (b"From: Sender <sender@elsewhere.test>\r\n"
            b"To: user@example.test\r\n"
            b"Subject: first\r\n"
            b"Subject: second\r\n\tfolded\r\n"
            b"\r\n"
            b"..a line that began with a dot\r\n"
            b"...\r\n"
            b"caf\xc3\xa9 \x00 bytes stay\r\n")
    t.send(body + b".\r\n")
    reply = t.reply()
    check(len(reply) == 1 and reply[0].startswith("250 2.0.0 Queued as "), "queued: %r" % reply)
    queue_id = reply[0][len("250 2.0.0 Queued as "):]
    check(len(queue_id) == 36 and queue_id[19] == "-", "queue id format %r" % queue_id)

    want = body.replace(b"\r\n..a line", b"\r\n.a line").replace(b"\r\n...\r\n", b"\r\n..\r\n")
    stored, meta = queued_copy(wd, queue_id)
    check(stored == want, "stored message differs:\n%r\n%r" % (stored, want))
    check(meta["queue_id"] == queue_id, "meta queue_id")
    check(meta["envelope"]["mail_from"] == "Sender@Elsewhere.test", "mail_from %r" % meta)
    check(meta["envelope"]["rcpt_to"] == ["User@Example.test", "team@example.test"],
          "rcpt_to %r" % meta["envelope"])
    check(meta["parsed_headers"]["Subject"] == "second folded", "subject %r" % meta)
    check(meta["attempts"] == 0, "attempts")
    actions = meta["delivery"]["actions"]
    check([(a["kind"], a.get("mailbox")) for a in actions] ==
          [("local_inbox", "user@example.test")], "plan %r" % actions)

    # The session goes on: a second transaction with lower-case verbs and
    # the null reverse path, then RSET and QUIT.
    for line, want in [
        ("mail from:<>", ["250 2.1.0 OK"]),
        ("rcpt to:<user@example.test>", ["250 2.1.5 OK"]),
        ("rset", ["250 2.0.0 OK"]),
        ("helo again.test", ["250 mx.example.test greets again.test"]),
        ("quit", ["221 2.0.0 Bye"]),
    ]:
        got = t.cmd(line)
        check(got == want, "%s: got %r, want %r" % (line, got, want))
    check(t.closed(), "connection not closed after QUIT")
    t.close()

    accepted = p.wait_event("message_accepted", where=lambda e: e["queue_id"] == queue_id)
    # The original attributes first, in their order; then where the message
    # came from (no login here, so no user).
    check(list(accepted.keys()) == ["time", "level", "msg", "queue_id", "rcpt_count", "remote",
                                    "helo", "sender", "size"] and
          accepted["rcpt_count"] == 2 and accepted["sender"] == "Sender@Elsewhere.test" and
          accepted["remote"].startswith("127.0.0.1:") and accepted["size"] > 0,
          "message_accepted %r" % accepted)
    cmds = [(e["cmd"], e["arg"]) for e in p.events("smtp_command")]
    check(("MAIL", "FROM: <Sender@Elsewhere.test> SIZE=321") in cmds, "smtp_command %r" % cmds)
    check(("QUIT", "") in cmds, "quit logged")
    opened = p.events("connection_open")
    check(opened and opened[0]["remote"].startswith("127.0.0.1:"), "connection_open %r" % opened)


def oversized(port, wd):
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.cmd("EHLO c")
    t.cmd("MAIL FROM:<a@elsewhere.test>")
    t.cmd("RCPT TO:<user@example.test>")
    check(t.cmd("DATA")[0].startswith("354"), "DATA")
    t.send(b"x" * 5000 + b"\r\n.\r\n")
    check(t.reply() == ["451 4.3.0 Failed reading DATA"], "oversized message not refused")
    check(t.closed(), "connection open after a failed DATA read")
    t.close()


def with_smtplib(port, wd):
    raw = (b"Subject: via smtplib\r\nTo: user@example.test\r\n\r\n"
           b".leading dot\r\nlast line\r\n")
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    code, _ = s.ehlo("lib.test")
    check(code == 250 and s.has_extn("size") and not s.has_extn("starttls"), "EHLO features")
    check(s.esmtp_features.get("size") == "4096", "SIZE %r" % s.esmtp_features)
    code, resp = s.mail("sender@elsewhere.test", ["SIZE=%d" % len(raw)])
    check(code == 250, "MAIL with SIZE: %d %r" % (code, resp))
    code, resp = s.rcpt("user@example.test")
    check(code == 250, "RCPT %d" % code)
    code, resp = s.data(raw)
    check(code == 250 and resp.startswith(b"2.0.0 Queued as "), "DATA %d %r" % (code, resp))
    queue_id = resp.decode()[len("2.0.0 Queued as "):]
    s.quit()
    stored, _ = queued_copy(wd, queue_id)
    check(stored == raw, "smtplib message stored as %r" % stored)


def with_swaks(port, wd, p):
    swaks = shutil.which("swaks")
    if not swaks:
        print("swaks not installed; skipping that client")
        return
    before = len(p.events("message_accepted"))
    out = subprocess.run(
        [swaks, "--server", "127.0.0.1:%d" % port, "--from", "s@elsewhere.test",
         "--to", "team@example.test", "--header", "Subject: via swaks", "--body", "hi\n.\n..\n"],
        capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, "swaks failed: %s %s" % (out.stdout, out.stderr))
    check("250 2.0.0 Queued as " in out.stdout, "swaks transcript: %s" % out.stdout)
    harness.wait_for(lambda: len(p.events("message_accepted")) > before, "swaks message")
    out = subprocess.run(
        [swaks, "--server", "127.0.0.1:%d" % port, "--from", "s@elsewhere.test",
         "--to", "stranger@elsewhere.test", "--quit-after", "RCPT"],
        capture_output=True, text=True, timeout=60)
    check("554 5.7.1 Relay access denied" in out.stdout, "swaks relay: %s" % out.stdout)


def scenario(wd):
    port = harness.free_port()
    with harness.serving(wd, harness.config(port, SERVER, REST)) as p:
        listening = p.wait_event("smtpd_listening")
        check(listening["role"] == "mta" and listening["addr"] == "127.0.0.1:%d" % port,
              "smtpd_listening %r" % listening)
        check(len(p.events("smtpd_listening")) == 1, "only the mta listener")
        raw_conversation(port, wd, p)
        oversized(port, wd)
        with_smtplib(port, wd)
        with_swaks(port, wd, p)


if __name__ == "__main__":
    harness.run(scenario)
