"""Production delivery through real DNS and a real SMTP peer, in a private
network namespace: dnsmasq serves the MX records, scripted exchangers
listen on 127.0.0.4x:25. A relayed message and a forwarded one arrive
with the two trace lines in front of the queued bytes; a recipient the peer
answers with 451 leaves its message deferred with one attempt and a retry a
minute later; one answered with 550 moves its message to the bounce
directory with the peer's line as last error and last response."""
import datetime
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
  - address: fwd@local.test
    forward_to:
      - carol@accept.test
"""


raw = harness.relay_message


def unstuffed(data):
    """The message a peer session received, without the dot stuffing and the
    terminating line."""
    lines = data.split(b"\r\n")
    check(lines[-2:] == [b".", b""], "no terminator in %r" % data[-20:])
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines[:-2]) + b"\r\n"


def parse_time(text):
    # Python before 3.11 does not read nanoseconds or "Z"; seconds are enough.
    return datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        peers = lab.exchangers([
            ("accept.test", "127.0.0.41", {}),
            ("grey.test", "127.0.0.42", {"replies": {"RCPT": ["451 4.3.0 greylisted, come back later"]}}),
            ("strict.test", "127.0.0.43", {"replies": {"RCPT": ["550 5.1.1 no such user here"]}})])
        accepting = peers["accept.test"]
        port = harness.free_port()
        text = harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms", REST,
                              hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            queue = wd.join("queue")
            relayed = harness.send_mail(port, "alice@example.org", ["ok@accept.test"],
                                        raw("relayed"))
            forwarded = harness.send_mail(port, "", ["fwd@local.test"], raw("forwarded"))
            sent_at = datetime.datetime.now(datetime.timezone.utc)
            deferred = harness.send_mail(port, "alice@example.org", ["soon@grey.test"],
                                         raw("deferred"))
            bounced = harness.send_mail(port, "alice@example.org", ["never@strict.test"],
                                        raw("bounced"))

            delivered = accepting.finished
            harness.wait_for(lambda: len(delivered()) >= 2, "two messages at the exchanger")
            by_rcpt = {}
            for s in delivered():
                rcpts = [c for c in s["commands"] if c.upper().startswith("RCPT TO:")]
                mail = [c for c in s["commands"] if c.upper().startswith("MAIL FROM:")]
                by_rcpt[tuple(rcpts)] = (mail, unstuffed(s["data"]))
            for rcpt, mail_from, subject in (("ok@accept.test", "<alice@example.org>", "relayed"),
                                             ("carol@accept.test", "<>", "forwarded")):
                got = by_rcpt.get(("RCPT TO:<%s>" % rcpt,))
                check(got is not None, "nothing for %s: %r" % (rcpt, list(by_rcpt)))
                check(got[0] == ["MAIL FROM:" + mail_from], "%s: %r" % (rcpt, got[0]))
                want = ("X-Forwarded-By: mx.local.test\r\nX-Original-Envelope-To: %s\r\n"
                        % rcpt).encode() + raw(subject)
                check(got[1] == want, "copy for %s:\n%r\nwant\n%r" % (rcpt, got[1], want))

            # The pair moves first and its record is rewritten after, so
            # wait for the rewritten record, not just the pair.
            def deferred_record():
                if harness.queue_ids(queue, "deferred") != [deferred]:
                    return None
                meta = harness.read_meta(queue, "deferred", deferred)
                return meta if meta["attempts"] > 0 else None
            meta = harness.wait_for(deferred_record, "the 451 message in deferred")
            check(meta["attempts"] == 1, "attempts %r" % meta["attempts"])
            check("451 4.3.0 greylisted" in meta["last_error"], "last_error %r" % meta["last_error"])
            check(meta["last_smtp_response"] == meta["last_error"], "last_smtp_response differs")
            delay = (parse_time(meta["next_attempt"]) - sent_at).total_seconds()
            check(55 <= delay <= 65, "next attempt %r is %.1fs after sending, want about 60"
                  % (meta["next_attempt"], delay))
            ev = p.wait_event("delivery_temporary_failure", where=lambda e: e["queue_id"] == deferred)
            check(ev["attempt"] == 1 and ev["level"] == "WARN", "delivery_temporary_failure %r" % ev)

            def bounced_record():
                if harness.queue_ids(queue, "bounce") != [bounced]:
                    return None
                meta = harness.read_meta(queue, "bounce", bounced)
                return meta if meta["last_error"] else None
            meta = harness.wait_for(bounced_record, "the 550 message in bounce")
            check("550 5.1.1 no such user here" in meta["last_error"],
                  "last_error %r" % meta["last_error"])
            check(meta["last_smtp_response"] == meta["last_error"], "last_smtp_response differs")
            check(meta["attempts"] == 0, "a bounce is no retry: attempts %r" % meta["attempts"])
            p.wait_event("delivery_permanent_failure", where=lambda e: e["queue_id"] == bounced)

            for qid in (relayed, forwarded):
                p.wait_event("delivery_success", where=lambda e, q=qid: e["queue_id"] == q)
            harness.wait_for(lambda: not os.listdir(wd.join("queue", "active")) and
                             not os.listdir(wd.join("queue", "incoming")), "active and incoming empty")
            # The deferred message is not due for a minute: it stays put.
            check(harness.queue_ids(queue, "deferred") == [deferred], "deferred message moved")
            check(len(delivered()) == 2, "the exchanger got %d messages" % len(delivered()))


if __name__ == "__main__":
    harness.run_with_dns(scenario)
