"""Crash safety end to end: while several clients send a burst of messages,
postern is killed with SIGKILL; after a restart every message that had been
acknowledged with 250 is delivered to each of its local mailboxes exactly
once (one file per queue identifier, no leftovers), and the queue drains."""
import os
import signal
import smtplib
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: bob@example.test
    local_inbox: true
  - address: carol@example.test
    local_inbox: true
aliases:
  - address: team@example.test
    destinations:
      - bob@example.test
      - carol@example.test
"""

CLIENTS = 4
KILL_AFTER = 60  # acknowledged messages before the kill
MAILBOXES = ("bob@example.test", "carol@example.test")


def sender(port, n, acked, lock, stop):
    """Sends until the server goes away; records the acknowledged ids."""
    try:
        s = smtplib.SMTP("127.0.0.1", port, timeout=30)
        s.ehlo("client.test")
        i = 0
        while not stop.is_set():
            raw = ("Subject: burst %d-%d\r\n\r\n" % (n, i)).encode() + b"x" * 2000 + b"\r\n"
            qid = harness.send_mail(port, "alice@example.org", ["team@example.test"], raw, smtp=s)
            with lock:
                acked.append(qid)
            i += 1
    except (OSError, smtplib.SMTPException, AssertionError):
        pass  # the kill ends every session; what was acknowledged is recorded


def main():
    with harness.Workdir() as wd:
        port = harness.free_port()
        wd.write("server.yaml", harness.config(port, "qmgr_scan_interval: 50ms", REST))
        data, queue = wd.join("data"), wd.join("queue")

        p = harness.Postern(["-config", "server.yaml"], wd.path)
        acked, lock, stop = [], threading.Lock(), threading.Event()
        try:
            harness.wait_port(port)
            threads = [threading.Thread(target=sender, args=(port, n, acked, lock, stop))
                       for n in range(CLIENTS)]
            for t in threads:
                t.start()
            # Kill while both intake and delivery are busy.
            harness.wait_for(lambda: len(acked) >= KILL_AFTER and
                             len(harness.mailbox_files(data, MAILBOXES[1])) >= 10,
                             "%d acknowledged and deliveries under way" % KILL_AFTER, timeout=60)
            p.proc.send_signal(signal.SIGKILL)
            p.proc.wait()
            stop.set()
            for t in threads:
                t.join(timeout=30)
        finally:
            p.kill()
        with lock:
            acked_ids = set(acked)
        check(len(acked_ids) == len(acked), "a queue id was acknowledged twice")
        delivered_before = {a: {f[:-4] for f in harness.mailbox_files(data, a) if f.endswith(".eml")}
                            for a in MAILBOXES}

        left = {st: len(os.listdir(os.path.join(queue, st))) for st in ("incoming", "active")}
        p = harness.Postern(["-config", "server.yaml"], wd.path)
        try:
            harness.wait_port(port)
            harness.wait_for(lambda: harness.queue_empty(queue), "the queue to drain", timeout=60)
            for a in MAILBOXES:
                files = harness.mailbox_files(data, a)
                check(all(f.endswith(".eml") for f in files),
                      "%s holds leftovers: %r" % (a, [f for f in files if not f.endswith(".eml")]))
                ids = {f[:-4] for f in files}
                missing = acked_ids - ids
                check(not missing, "%s is missing %d acknowledged messages: %r"
                      % (a, len(missing), sorted(missing)[:5]))
                # Files named after queue ids cannot repeat; what may exist
                # beyond the acknowledged ones is a message queued just before
                # the kill whose 250 never reached the client.
                extra = ids - acked_ids
                check(len(extra) <= CLIENTS, "%s has %d unacknowledged copies" % (a, len(extra)))
                check(delivered_before[a] <= ids, "%s lost a file" % a)
            check(harness.queue_ids(queue, "bounce") == [], "nothing bounced")
            print("acknowledged %d, delivered before the kill %d/%d, left in the queue %r" % (
                len(acked_ids), len(delivered_before[MAILBOXES[0]]),
                len(delivered_before[MAILBOXES[1]]), left))
            check(p.interrupt() == 0, "exit status after SIGINT")
        finally:
            p.kill()


if __name__ == "__main__":
    main()
