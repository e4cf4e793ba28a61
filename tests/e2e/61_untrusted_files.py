"""Files the queue manager must not trust, with the real binary: a deferred
record that does not decode, an active message whose raw file is a link to
a file outside the queue, and a mailbox directory replaced by a link to a
directory outside the data directory. Over many scans each bad record is
logged once and left in place; nothing is read or written through a link;
the message for the linked mailbox is deferred with "invalid mailbox path
elements" like any other store failure, and logged once."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: bob@example.test
    local_inbox: true
  - address: carol@example.test
    local_inbox: true
"""


def record(qid, mailbox):
    return json.dumps({"queue_id": qid, "created_at": "2025-12-15T03:00:00Z",
                       "envelope": {"mail_from": "a@b.test", "rcpt_to": [mailbox]},
                       "attempts": 0, "next_attempt": "2025-12-15T03:00:00Z",
                       "delivery": {"actions": [{"kind": "local_inbox", "mailbox": mailbox}]}})


def scenario(wd):
    port = harness.free_port()
    text = harness.config(port, "qmgr_scan_interval: 50ms", REST, queue=wd.join("queue"),
                          data=wd.join("data"))
    for state in ("incoming", "active", "deferred", "bounce"):
        os.makedirs(wd.join("queue", state))
    wd.write("queue/deferred/1-bad.eml", "raw\r\n")
    wd.write("queue/deferred/1-bad.meta.json", "{ not json")
    secret = wd.write("outside/secret.txt", "not mail\n")
    os.symlink(secret, wd.join("queue", "active", "2-link.eml"))
    wd.write("queue/active/2-link.meta.json", record("2-link", "bob@example.test"))
    os.makedirs(wd.join("data", "mailboxes", "example.test"))
    os.makedirs(wd.join("elsewhere"))
    os.symlink(wd.join("elsewhere"), wd.join("data", "mailboxes", "example.test", "carol"))

    with harness.serving(wd, text, port=port) as p:
        qid = harness.send_mail(port, "alice@example.org", ["carol@example.test"],
                                b"Subject: to a link\r\n\r\nbody\r\n")
        harness.wait_record(wd.join("queue"), "deferred", qid, "last_error",
                            "the message for the linked mailbox to be deferred")
        # Later scans pass over the bad records: each of these messages needs
        # one to be delivered.
        for n in range(3):
            probe = harness.send_mail(port, "alice@example.org", ["bob@example.test"],
                                      b"Subject: probe %d\r\n\r\nbody\r\n" % n)
            harness.wait_for(lambda: any(probe in f for f in harness.mailbox_files(
                wd.join("data"), "bob@example.test")) and probe not in harness.queue_ids(
                wd.join("queue"), "active"), "probe %d to be delivered" % n)
        meta_errors = [e for e in p.events("qmgr_read_meta") if e.get("queue_id") == "1-bad"]
        raw_errors = [e for e in p.events("qmgr_read_eml") if e.get("queue_id") == "2-link"]
        check(len(meta_errors) == 1,
              "the bad record logged once, not %d times" % len(meta_errors))
        check(len(raw_errors) == 1,
              "the linked raw file logged once, not %d times" % len(raw_errors))
        check(meta_errors[0]["level"] == "ERROR", "logged as an error")
        check(meta_errors[0]["err"].startswith("corrupt queue record: "), meta_errors[0]["err"])
        check(harness.queue_ids(wd.join("queue"), "deferred") == sorted(["1-bad", qid]),
              "bad record kept beside the deferred message")
        check(harness.queue_ids(wd.join("queue"), "active") == ["2-link"],
              "linked message kept")
        check(not any("2-link" in f for f in harness.mailbox_files(wd.join("data"),
                                                                    "bob@example.test")),
              "nothing delivered from the linked raw file")
        check(os.listdir(wd.join("elsewhere")) == [], "nothing written through the link")
        deferred = harness.read_meta(wd.join("queue"), "deferred", qid)
        check(deferred["last_error"] == "invalid mailbox path elements", deferred["last_error"])
        failed = [e for e in p.events("local_delivery_failed") if e.get("queue_id") == qid]
        check(len(failed) == 1, "the linked mailbox logged once, not %d times" % len(failed))


if __name__ == "__main__":
    harness.run(scenario)
