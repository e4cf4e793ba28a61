"""One recipient refused for good costs the others nothing: a message for a
mistyped address (its exchanger answers RCPT with 550), a relayed recipient
and a local mailbox, in that order. The relayed copy reaches its exchanger,
the mailbox copy is stored, and only then does the message move to the
bounce directory, its record marking the refused action failed (with the
exchanger's line) and the others done. In a private network namespace with
dnsmasq and scripted exchangers (mxlab)."""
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
  - address: carol@local.test
    local_inbox: true
"""


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        peers = lab.exchangers([
            ("strict.test", "127.0.0.51", {"replies": {"RCPT": ["550 5.1.1 no such user here"]}}),
            ("accept.test", "127.0.0.52", {})])
        port = harness.free_port()
        text = harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms", REST,
                              hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            queue = wd.join("queue")
            qid = harness.send_mail(port, "alice@example.org",
                                    ["typo@strict.test", "bob@accept.test", "carol@local.test"],
                                    harness.relay_message("partly refused"))

            meta = harness.wait_record(queue, "bounce", qid, "last_error", "the message in bounce")
            check("550 5.1.1 no such user here" in meta["last_error"],
                  "last_error %r" % meta["last_error"])
            check(meta["last_smtp_response"] == meta["last_error"], "last_smtp_response differs")
            check(meta["attempts"] == 0, "attempts %r" % meta["attempts"])
            actions = meta["delivery"]["actions"]
            check([a.get("forward_to") or a.get("mailbox") for a in actions]
                  == ["typo@strict.test", "bob@accept.test", "carol@local.test"],
                  "plan %r" % actions)
            refused = actions[0]
            check(refused.get("failed") is True and "done" not in refused, "refused %r" % refused)
            check("550 5.1.1 no such user here" in refused.get("detail", ""), "detail %r" % refused)
            check(all(a.get("done") is True and "failed" not in a for a in actions[1:]),
                  "the others %r" % actions[1:])

            # Both other recipients got the message, each once.
            sessions = peers["accept.test"].finished()
            check(len(sessions) == 1, "accept.test sessions %r" % sessions)
            check("RCPT TO:<bob@accept.test>" in sessions[0]["commands"],
                  "accept.test commands %r" % sessions[0]["commands"])
            strict = peers["strict.test"].sessions
            check(len(strict) == 1 and not peers["strict.test"].finished(),
                  "strict.test sessions %r" % strict)
            check(len(harness.mailbox_files(wd.join("data"), "carol@local.test")) == 1,
                  "carol's mailbox %r" % harness.mailbox_files(wd.join("data"), "carol@local.test"))

            ev = p.wait_event("delivery_permanent_failure", where=lambda e: e["queue_id"] == qid)
            check(ev["level"] == "WARN" and "550 5.1.1" in ev["detail"], "event %r" % ev)
            mine = [e["msg"] for e in p.logs() if e.get("queue_id") == qid
                    and e["msg"] in ("forward_ok", "local_delivery_ok",
                                     "delivery_permanent_failure", "delivery_success")]
            check(mine == ["forward_ok", "local_delivery_ok", "delivery_permanent_failure"],
                  "events %r" % mine)
            check(harness.queue_empty(queue), "queue not empty")


if __name__ == "__main__":
    harness.run_with_dns(scenario)
