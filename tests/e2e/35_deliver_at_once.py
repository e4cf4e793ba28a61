"""When an accepted message is delivered. Without server.deliver_at_once it
waits in incoming for the queue manager's next scan: with the scan an hour
away it is still there, with its record, after the server has been asked
for everything else. With deliver_at_once: true the same message reaches the
mailbox at once although the scan is still an hour away, and a burst of
messages all do."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

RAW = b"From: alice@example.org\r\nSubject: hi\r\n\r\nbody\r\n"


def waits_for_the_scan(wd):
    port = harness.free_port()
    sub = harness.Workdir()
    with sub, harness.serving(sub, harness.config(port, "qmgr_scan_interval: 1h"),
                              port=port) as p:
        qid = harness.send_mail(port, "alice@example.org", ["user@example.test"], RAW)
        # A second session finishing proves the server went on working since.
        later = harness.send_mail(port, "alice@example.org", ["user@example.test"], RAW)
        check(harness.queue_ids(sub.join("queue"), "incoming") == sorted([qid, later]),
              "both messages wait in incoming")
        check(not p.events("qmgr_promoted"), "nothing was promoted before the scan")
        check(harness.mailbox_files(sub.join("data"), "user@example.test") == [],
              "nothing delivered before the scan")


def delivered_at_once(wd):
    port = harness.free_port()
    sub = harness.Workdir()
    text = harness.config(port, "qmgr_scan_interval: 1h\ndeliver_at_once: true")
    with sub, harness.serving(sub, text, port=port):
        ids = [harness.send_mail(port, "alice@example.org", ["user@example.test"], RAW)
               for _ in range(5)]
        want = sorted(i + ".eml" for i in ids)
        harness.wait_for(lambda: harness.mailbox_files(sub.join("data"), "user@example.test")
                         == want, "every message in the mailbox")
        harness.wait_for(lambda: harness.queue_empty(sub.join("queue")), "an empty queue")


def scenario(wd):
    waits_for_the_scan(wd)
    delivered_at_once(wd)


if __name__ == "__main__":
    harness.run(scenario)
