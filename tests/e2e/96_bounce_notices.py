"""Delivery status notifications, end to end in a private network namespace:
with bounce_notices: true a forward that the exchanger refuses with 550
bounces, and its sender gets one notice. A local sender finds it in the
mailbox, and it parses as multipart/report with a delivery-status part
naming the recipient, its status and the exchanger's reply, and the
original headers without the body; a remote sender gets it relayed with the
null reverse path, although relaying is off; a message from the null sender
bounces without any notice."""
import email
import email.policy
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

REST = """domains:
  - name: local.test
    local_delivery: true
mailboxes:
  - address: alice@local.test
    local_inbox: true
  - address: fwd@local.test
    forward_to:
      - never@strict.test
"""


def raw(subject):
    return ("From: someone\r\nSubject: %s\r\nMessage-ID: <%s@origin.test>\r\n\r\n"
            "the secret body of %s\r\n" % (subject, subject, subject)).encode()


def check_report(data, subject):
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    check(msg["From"] == "MAILER-DAEMON@mx.local.test", "From %r" % msg["From"])
    check(msg.get_content_type() == "multipart/report", "type %r" % msg.get_content_type())
    check(msg.get_param("report-type") == "delivery-status", "report-type %r"
          % msg.get_param("report-type"))
    parts = msg.get_payload()
    check([p.get_content_type() for p in parts] ==
          ["text/plain", "message/delivery-status", "text/rfc822-headers"],
          "parts %r" % [p.get_content_type() for p in parts])
    # The delivery-status part: per-message fields, then one block per recipient.
    blocks = parts[1].get_payload()
    check(blocks[0]["Reporting-MTA"] == "dns; mx.local.test", "per-message %r" % blocks[0].items())
    rcpt = blocks[1]
    check(rcpt["Final-Recipient"] == "rfc822; never@strict.test", "rcpt %r" % rcpt.items())
    check(rcpt["Action"] == "failed" and rcpt["Status"] == "5.1.1", "rcpt %r" % rcpt.items())
    check(rcpt["Diagnostic-Code"] == "smtp; 550 5.1.1 no such user here",
          "diagnostic %r" % rcpt["Diagnostic-Code"])
    headers = parts[2].get_payload()
    check("Subject: %s" % subject in headers and "secret body" not in headers,
          "attached headers %r" % headers)


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        peers = lab.exchangers([
            ("strict.test", "127.0.0.61", {"replies": {"RCPT": ["550 5.1.1 no such user here"] * 10}}),
            ("accept.test", "127.0.0.62", {})])
        home = peers["accept.test"]
        port = harness.free_port()
        text = harness.config(port, "qmgr_scan_interval: 200ms\nbounce_notices: true", REST,
                              hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            queue = wd.join("queue")
            local = harness.send_mail(port, "alice@local.test", ["fwd@local.test"], raw("local"))
            remote = harness.send_mail(port, "bob@accept.test", ["fwd@local.test"], raw("remote"))
            null = harness.send_mail(port, "", ["fwd@local.test"], raw("null"))
            harness.wait_for(lambda: len(harness.queue_ids(queue, "bounce")) == 3,
                             "three messages in bounce")

            files = harness.wait_for(lambda: harness.mailbox_files(wd.join("data"),
                                                                   "alice@local.test"),
                                     "a notice in alice's mailbox")
            check(len(files) == 1, "alice has %r" % files)
            with open(os.path.join(harness.mailbox_dir(wd.join("data"), "alice@local.test"),
                                   files[0]), "rb") as f:
                check_report(f.read(), "local")

            sessions = harness.wait_for(home.finished, "the notice relayed to bob's exchanger")
            check(len(sessions) == 1, "bob's exchanger got %d messages" % len(sessions))
            check("MAIL FROM:<>" in sessions[0]["commands"] and
                  "RCPT TO:<bob@accept.test>" in sessions[0]["commands"],
                  "notice dialogue %r" % sessions[0]["commands"])
            body = sessions[0]["data"][:-5].replace(b"\r\n..", b"\r\n.")
            body = body.split(b"\r\n", 2)[2]  # the forwarder's two trace lines
            check_report(body, "remote")

            for qid in (local, remote):
                meta = harness.read_meta(queue, "bounce", qid)
                check(meta.get("notice_queued") is True and meta.get("notice_id"),
                      "bounce record %r" % meta)
                ev = p.wait_event("bounce_notice_queued", where=lambda e, q=qid: e["queue_id"] == q)
                check(ev["notice_id"] == meta["notice_id"], "event %r" % ev)
            meta = harness.read_meta(queue, "bounce", null)
            check("notice_id" not in meta, "a notice for the null sender %r" % meta)
            check(len(p.events("bounce_notice_queued")) == 2, "notices %r"
                  % p.events("bounce_notice_queued"))


if __name__ == "__main__":
    harness.run_with_dns(scenario)
