"""Forwarding with SRS, end to end between two postern instances that use
each other as smarthost. A hosts fwd@example.test, which forwards to
x@far.test, with srs on fwd.example.test; B hosts far.test and
origin.test, forwards x@far.test to an address A refuses, and sends bounce
notices. Mail from alice@origin.test to fwd@ reaches B with an SRS0
envelope sender on fwd.example.test (the documented form, recomputed here
from the secret); B's bounce goes to that address, A reverses it and the
notice lands in alice's mailbox at B. A made-up or 22-day-old SRS0 address
is refused at RCPT with 550. Then the logs of the whole run: every refusal
carries its code, every accepted message its client and sender, a search
for one queue id tells its story, and SIGINT leaves server_stopping."""
import base64
import hashlib
import hmac
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SECRET = "a long and random srs secret"
SRS_DOMAIN = "fwd.example.test"
B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"


def srs0(sender, day):
    """SRS0=HHHHHHHH=TT=domain=local@fwd.example.test, as the server makes it."""
    local, domain = sender.rsplit("@", 1)
    t = day % 1024
    tt = B32[t >> 5] + B32[t & 31]
    mac = hmac.new(SECRET.encode(), ("%s=%s=%s" % (tt, domain, local)).lower().encode(),
                   hashlib.sha256).digest()
    return "SRS0=%s=%s=%s=%s@%s" % (base64.b32encode(mac).decode()[:8], tt, domain, local,
                                    SRS_DOMAIN)


def config_a(port, peer, secret_file):
    return harness.config(
        port, "deliver_at_once: true\nqmgr_scan_interval: 200ms",
        rest="relay_host:\n  address: \"[127.0.0.1]:%d\"\n  tls: may\n"
             "srs:\n  domain: %s\n  secret_file: %s\n"
             "domains:\n  - name: example.test\n    local_delivery: true\n"
             "mailboxes:\n  - address: fwd@example.test\n    forward_to: [x@far.test]\n"
        % (peer, SRS_DOMAIN, secret_file),
        hostname="mx.a.test")


def config_b(port, peer):
    return harness.config(
        port, "deliver_at_once: true\nqmgr_scan_interval: 200ms\nbounce_notices: true",
        rest="relay_host:\n  address: \"[127.0.0.1]:%d\"\n  tls: may\n"
             "domains:\n  - name: far.test\n    local_delivery: true\n"
             "  - name: origin.test\n    local_delivery: true\n"
             "mailboxes:\n  - address: x@far.test\n    forward_to: [nobody@dead.test]\n"
             "  - address: alice@origin.test\n    local_inbox: true\n" % peer,
        hostname="mx.b.test")


def check_logs(events, who):
    """What the issue asks of a whole run's log."""
    refusals = [e for e in events if e.get("msg") == "smtp_reply_refused"]
    for e in refusals:
        check(isinstance(e.get("code"), int) and 400 <= e["code"] <= 599,
              "%s: refusal without its code %r" % (who, e))
        for key in ("remote", "cmd", "enhanced_code", "reply"):
            check(key in e, "%s: refusal without %s: %r" % (who, key, e))
    accepted = [e for e in events if e.get("msg") == "message_accepted"]
    for e in accepted:
        for key in ("queue_id", "rcpt_count", "remote", "helo", "sender", "size"):
            check(key in e, "%s: accepted message without %s: %r" % (who, key, e))
        check(e["remote"].startswith("127.0.0.1:"), "%s: client %r" % (who, e))
    return refusals, accepted


def scenario(wd):
    secret = wd.write("srs-secret", SECRET + "\n")
    pa, pb = harness.free_port(), harness.free_port()
    bdir = harness.Workdir()
    with bdir:
        with harness.serving(bdir, config_b(pb, pa), port=pb) as b, \
                harness.serving(wd, config_a(pa, pb, secret), port=pa) as a:
            qid = harness.send_mail(pa, "alice@origin.test", ["fwd@example.test"],
                                    b"From: alice@origin.test\r\nSubject: forwarded\r\n\r\nhi\r\n")
            day = int(time.time()) // 86400

            # B got the forwarded copy with an SRS0 sender on our SRS domain.
            got = b.wait_event("message_accepted", timeout=30)
            check(got["sender"] == srs0("alice@origin.test", day) or
                  got["sender"] == srs0("alice@origin.test", day - 1),
                  "forwarded copy's sender %r, want %r" % (got["sender"],
                                                         srs0("alice@origin.test", day)))
            # B could not pass it on, and its notice came back through A to alice.
            b.wait_event("bounce_notice_queued", timeout=30)
            files = harness.wait_for(
                lambda: harness.mailbox_files(bdir.join("data"), "alice@origin.test"),
                "the bounce in alice's mailbox at B", timeout=30)
            with open(os.path.join(harness.mailbox_dir(bdir.join("data"), "alice@origin.test"),
                                   files[0]), "rb") as f:
                notice = f.read()
            check(b"multipart/report" in notice and b"nobody@dead.test" in notice,
                  "not the bounce notice: %r" % notice[:500])
            back = a.wait_event("message_accepted", timeout=30,
                                where=lambda e: e["queue_id"] != qid)
            check(back["sender"] == "", "the bounce came with sender %r" % back["sender"])

            # Made up, or older than 21 days: refused at RCPT.
            forged = "SRS0=AAAAAAAA=%s" % srs0("alice@origin.test", day).split("=", 2)[2]
            for rcpt, reply in ((forged, "550 5.1.1 Invalid SRS address"),
                                (srs0("alice@origin.test", day - 22),
                                 "550 5.1.1 Expired SRS address")):
                t = harness.SMTPTranscript("127.0.0.1", pa)
                t.reply()
                t.cmd("EHLO client.test")
                check(t.cmd("MAIL FROM:<>") == ["250 2.1.0 OK"], "MAIL")
                got = t.cmd("RCPT TO:<%s>" % rcpt)
                check(got == [reply], "RCPT %s: %r" % (rcpt, got))
                t.cmd("QUIT")
                t.close()
            a.wait_event("smtp_reply_refused", where=lambda e: e["reply"].startswith("550 5.1.1 E"))

            # One search for the queue id tells the message's story at A.
            harness.wait_for(lambda: "delivery_success" in [
                e["msg"] for e in a.logs() if e.get("queue_id") == qid], "A's delivery")
            story = [e["msg"] for e in a.logs() if e.get("queue_id") == qid]
            for step in ("message_accepted", "forward_ok", "delivery_success"):
                check(step in story, "%s missing from the story %r" % (step, story))
        for who, p in (("A", a), ("B", b)):
            refusals, accepted = check_logs(p.logs(), who)
            check(p.events("server_stopping"), "%s: no server_stopping line" % who)
        check(any(e["reply"] == "554 5.7.1 Relay access denied" and e["cmd"] == "RCPT"
                  for e in check_logs(a.logs(), "A")[0]), "A's refusal of B's forward not logged")


if __name__ == "__main__":
    harness.run(scenario)
