"""Entries in the queue that are no message do not stop the server: a
directory named like a record in incoming, a directory standing where a
split pair's record would be joined, and a sparse raw file of 3 GiB, far
above max_message_size, beside a valid record in active. Start-up logs the
directories and goes on; the scans log each once and pass them over; the
big message is logged once as corrupt and left where it is, never read (the
process stays small); new mail is delivered all the while."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

BIG = 3 << 30


def record(qid):
    return json.dumps({"queue_id": qid, "created_at": "2025-12-15T03:00:00Z",
                       "envelope": {"mail_from": "a@b.test", "rcpt_to": ["user@example.test"]},
                       "attempts": 0, "next_attempt": "2025-12-15T03:00:00Z",
                       "delivery": {"actions": [{"kind": "local_inbox",
                                                 "mailbox": "user@example.test"}]}})


def scenario(wd):
    port = harness.free_port()
    for state in ("incoming", "active", "deferred", "bounce"):
        os.makedirs(wd.join("queue", state))
    folder = wd.join("queue", "incoming", "1-folder.meta.json")
    os.makedirs(folder)
    wd.write("queue/active/2-split.eml", "Subject: split\r\n\r\nbody\r\n")
    wd.write("queue/incoming/2-split.meta.json", record("2-split"))
    os.makedirs(wd.join("queue", "active", "2-split.meta.json", "inside"))
    big = wd.join("queue", "active", "3-big.eml")
    with open(big, "wb") as f:
        f.truncate(BIG)
    wd.write("queue/active/3-big.meta.json", record("3-big"))

    text = harness.config(port, "qmgr_scan_interval: 50ms\nmax_message_size: 1048576")
    with harness.serving(wd, text, port=port) as p:
        # Each probe is delivered by a scan that passes over every odd entry.
        for n in range(3):
            qid = harness.send_mail(port, "alice@example.org", ["user@example.test"],
                                    b"Subject: probe %d\r\n\r\nbody\r\n" % n)
            harness.wait_for(lambda: any(qid in f for f in harness.mailbox_files(
                wd.join("data"), "user@example.test")), "probe %d to be delivered" % n)

        # Paths are logged as configured: relative to the working directory.
        shown = os.path.relpath(folder, wd.path)
        split = os.path.relpath(wd.join("queue", "active", "2-split.meta.json"), wd.path)
        skipped = p.events("queue_recovery_skipped")
        check(any(e.get("path") == shown for e in skipped), "start-up names the folder: %r"
              % skipped)
        check(any(e.get("queue_id") == "2-split" for e in skipped),
              "start-up leaves the split pair alone: %r" % skipped)
        entries = [e["path"] for e in p.events("qmgr_entry_skipped")]
        check(sorted(entries) == sorted([shown, split]),
              "each folder logged once by the scans, not %r" % entries)
        big_errors = [e for e in p.events("qmgr_read_eml") if e.get("queue_id") == "3-big"]
        check(len(big_errors) == 1, "the big message logged once, not %d times" % len(big_errors))
        check("file too large" in big_errors[0]["err"], big_errors[0]["err"])
        check(os.path.getsize(big) == BIG, "the big message left where it is")
        check(os.path.isfile(wd.join("queue", "active", "3-big.meta.json")),
              "its record left beside it")
        check(os.path.isdir(folder), "the folder left where it is")
        peak = harness.peak_rss_kib(p.proc.pid)
        check(peak < 128 * 1024, "peak RSS %d KiB: the big message was read" % peak)


if __name__ == "__main__":
    harness.run(scenario)
