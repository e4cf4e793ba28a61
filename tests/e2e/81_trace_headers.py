"""Trace headers on: a message taken over STARTTLS carries one Received:
line naming the client's greeting and address, this host, ESMTPS, its
queue id and its one recipient; the mailbox copy also has Return-Path: and
Delivered-To: on top, the queued bytes do not; a message for two
recipients names neither. Off (the default), nothing is added at all."""
import os
import re
import smtplib
import ssl
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

TLS = """tls:
  enabled: true
  mode: file
  cert_file: %s/cert.pem
  key_file: %s/key.pem
"""
REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: user@example.test
    local_inbox: true
  - address: other@example.test
    local_inbox: true
"""
BODY = b"From: a@elsewhere.test\r\nSubject: traced\r\n\r\nhello\r\n"


def mailbox_copy(wd, address, queue_id):
    path = os.path.join(harness.mailbox_dir(wd.join("data"), address), queue_id + ".eml")
    harness.wait_for(lambda: os.path.exists(path), "delivery of %s to %s" % (queue_id, address))
    with open(path, "rb") as f:
        return f.read()


def send(port, rcpts, tls):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("client.test")
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s.starttls(context=ctx)
        s.ehlo("client.test")
    queue_id = harness.send_mail(port, "Sender@Elsewhere.test", rcpts, BODY, smtp=s)
    s.quit()
    return queue_id


def scenario(wd):
    harness.make_cert_pair(wd.path)
    port = harness.free_port()
    text = harness.config(port, "trace_headers: true\nqmgr_scan_interval: 100ms",
                          TLS % (wd.path, wd.path) + REST)
    with harness.serving(wd, text, port=port):
        queue_id = send(port, ["User@Example.test"], tls=True)
        copy = mailbox_copy(wd, "user@example.test", queue_id)
        head = (b"Return-Path: <Sender@Elsewhere.test>\r\nDelivered-To: user@example.test\r\n"
                b"Received: from client.test ([127.0.0.1])\r\n"
                b"\tby mx.example.test with ESMTPS id " + queue_id.encode() +
                b"\r\n\tfor <User@Example.test>; ")
        check(copy.startswith(head), "mailbox copy starts %r" % copy[:300])
        date = copy[len(head):].split(b"\r\n", 1)[0].decode()
        check(re.fullmatch(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000", date),
              "date %r" % date)
        check(copy.endswith(b"\r\n" + BODY), "the message itself changed: %r" % copy)

        # Two recipients: neither is named; plain SMTP says ESMTP.
        queue_id = send(port, ["user@example.test", "other@example.test"], tls=False)
        for address in ("user@example.test", "other@example.test"):
            copy = mailbox_copy(wd, address, queue_id)
            lines = copy.split(b"\r\n")
            check(lines[1] == b"Delivered-To: " + address.encode(), "copy %r" % lines[:3])
            check(lines[3].startswith(b"\tby mx.example.test with ESMTP id %s; " %
                                      queue_id.encode()), "received %r" % lines[2:4])
            check(b"for <" not in copy, "a recipient is named: %r" % copy[:300])

    # Without the key nothing is added.
    wd2 = harness.Workdir()
    with wd2:
        port = harness.free_port()
        with harness.serving(wd2, harness.config(port, "qmgr_scan_interval: 100ms", REST),
                             port=port):
            queue_id = send(port, ["user@example.test"], tls=False)
            check(mailbox_copy(wd2, "user@example.test", queue_id) == BODY, "copy changed")


if __name__ == "__main__":
    harness.run(scenario)
