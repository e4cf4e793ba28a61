"""Mail accepted over SMTP is delivered by the queue manager in development
mode: a message for a local mailbox lands byte for byte in
data/mailboxes/<domain>/<local>/<queue id>.eml, a message for an alias with
an external destination lands in the fake outbox with its JSON record, and
the queue is empty afterwards."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

# No directories: -dev puts them under the working directory.
REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: bob@example.test
    local_inbox: true
aliases:
  - address: friends@example.test
    destinations:
      - Carol@Elsewhere.example
"""

# A leading dot survives the SMTP round trip (stuffed by the client,
# unstuffed by the server); 8-bit bytes pass unchanged.
LOCAL_RAW = (b"From: Alice <alice@example.org>\r\nTo: bob@example.test\r\n"
             b"Subject: local\r\n\r\nHello Bob.\r\n.leading dot\r\n\xc3\xa9t\xc3\xa9\r\n")
FORWARD_RAW = b"From: alice@example.org\r\nSubject: to friends\r\n\r\nHi all\r\n"


def scenario(wd):
    port = harness.free_port()
    text = harness.config(port, "qmgr_scan_interval: 200ms", REST, queue=None, data=None)
    with harness.serving(wd, text, ["-dev", "-config", "server.yaml"], port=port) as p:
        local_id = harness.send_mail(port, "alice@example.org", ["bob@example.test"],
                                     LOCAL_RAW)
        fwd_id = harness.send_mail(port, "alice@example.org", ["friends@example.test"],
                                   FORWARD_RAW)
        queue, data = wd.join("queue"), wd.join("data")

        stored = os.path.join(harness.mailbox_dir(data, "bob@example.test"),
                              local_id + ".eml")
        harness.wait_for(lambda: os.path.exists(stored), "the mailbox copy")
        with open(stored, "rb") as f:
            check(f.read() == LOCAL_RAW, "mailbox copy differs from what was sent")
        check(harness.mailbox_files(data, "bob@example.test") == [local_id + ".eml"],
              "mailbox holds %r" % harness.mailbox_files(data, "bob@example.test"))

        outbox = wd.join("data", "dev", "outbox")
        harness.wait_for(lambda: any(n.endswith(".meta.json") for n in
                                     (os.listdir(outbox) if os.path.isdir(outbox) else [])),
                         "the outbox copy")
        names = sorted(os.listdir(outbox))
        check(len(names) == 2, "outbox holds %r" % names)
        eml, meta = names
        check(eml.endswith("-fwd.eml") and meta == eml[:-4] + ".meta.json",
              "outbox names %r" % names)
        with open(os.path.join(outbox, eml), "rb") as f:
            check(f.read() == FORWARD_RAW, "outbox copy differs from what was sent")
        with open(os.path.join(outbox, meta), "rb") as f:
            record = json.loads(f.read(), object_pairs_hook=list)
        keys = [k for k, _ in record]
        check(keys == ["timestamp", "kind", "envelope_from", "envelope_to", "smtp_hostname",
                       "note", "queue_style_id"], "outbox record keys %r" % keys)
        values = dict(record)
        want = {"kind": "forward", "envelope_from": "alice@example.org",
                "envelope_to": "carol@elsewhere.example", "smtp_hostname": "mx.example.test",
                "note": fwd_id + ":forward", "queue_style_id": "fwd"}
        for k, v in want.items():
            check(values[k] == v, "outbox %s: %r, want %r" % (k, values[k], v))
        check(values["timestamp"].endswith("Z"), "timestamp %r" % values["timestamp"])

        for qid in (local_id, fwd_id):
            p.wait_event("delivery_success", where=lambda e, q=qid: e.get("queue_id") == q)
        harness.wait_for(lambda: harness.queue_empty(queue), "an empty queue")
        check(harness.queue_ids(queue, "bounce") == [], "nothing bounced")
        ok = p.wait_event("local_delivery_ok", where=lambda e: e.get("queue_id") == local_id)
        check(ok["mailbox"] == "bob@example.test", "local_delivery_ok %r" % ok)
        fwd = p.wait_event("forward_ok", where=lambda e: e.get("queue_id") == fwd_id)
        check(fwd["to"] == "carol@elsewhere.example" and
              fwd["detail"] == "dev fake outbound stored", "forward_ok %r" % fwd)
        promoted = [e for e in p.events("qmgr_promoted") if e.get("queue_id") == local_id]
        check(promoted and promoted[0]["from"] == "incoming" and promoted[0]["to"] == "active",
              "qmgr_promoted %r" % promoted)


if __name__ == "__main__":
    harness.run(scenario)
