"""Crash safety end to end: while several clients send messages and earlier
ones are being delivered, postern is killed with SIGKILL, restarted, killed
again, as often as asked (--kills, default 5; make test-crash runs 100).
After a last restart the queue must drain, and every message that was
acknowledged with 250 must be in each of its local mailboxes exactly once,
byte for byte as sent, with no leftovers. Prints acknowledged, delivered,
lost, duplicated and corrupted; any lost, duplicated or corrupted message,
or a stored file that disappears, fails the run."""
import argparse
import os
import random
import re
import signal
import smtplib
import sys
import threading
import time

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
MAILBOXES = ("bob@example.test", "carol@example.test")
# Recipient as sent, and the mailboxes it must reach.
ROUTES = (("team@example.test", MAILBOXES), ("bob@example.test", MAILBOXES[:1]),
          ("carol@example.test", MAILBOXES[1:]))
TOKEN = re.compile(rb"^X-Token: (\S+)\r$", re.M)


class Ledger:
    """What the clients were told: queue id -> (raw message, mailboxes)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}
        self.twice = []

    def record(self, qid, raw, boxes):
        with self.lock:
            if qid in self.acked:
                self.twice.append(qid)
            self.acked[qid] = (raw, boxes)


def sender(port, tag, ledger, stop):
    """Sends until the server goes away or stop is set."""
    try:
        s = smtplib.SMTP("127.0.0.1", port, timeout=30)
        s.ehlo("client.test")
        i = 0
        while not stop.is_set():
            rcpt, boxes = ROUTES[i % len(ROUTES)]
            token = "%s-%d" % (tag, i)
            raw = ("Subject: crash %s\r\nX-Token: %s\r\n\r\n" % (token, token)).encode() + \
                b"x" * (500 + 37 * (i % 50)) + b"\r\n.dot line\r\n"
            qid = harness.send_mail(port, "alice@example.org", [rcpt], raw, smtp=s)
            ledger.record(qid, raw, boxes)
            i += 1
    except (OSError, smtplib.SMTPException, AssertionError, EOFError):
        pass  # the kill ends every session; what was acknowledged is recorded


def stored(data):
    """mailbox -> {file name: bytes} of every entry in the two mailboxes."""
    out = {}
    for box in MAILBOXES:
        d = harness.mailbox_dir(data, box)
        files = {}
        for name in harness.mailbox_files(data, box):
            with open(os.path.join(d, name), "rb") as f:
                files[name] = f.read()
        out[box] = files
    return out


def one_life(wd, port, cycle, ledger, rng):
    """Starts postern, lets clients send for a random while after the first
    acknowledgement, then kills it."""
    p = harness.Postern(["-config", "server.yaml"], wd.path)
    stop = threading.Event()
    threads = []
    try:
        harness.wait_port(port, timeout=30)
        before = len(ledger.acked)
        threads = [threading.Thread(target=sender, args=(port, "%d.%d" % (cycle, n), ledger, stop))
                   for n in range(CLIENTS)]
        for t in threads:
            t.start()
        harness.wait_for(lambda: len(ledger.acked) > before, "a first acknowledgement", timeout=30)
        time.sleep(rng.uniform(0.0, 0.6))
        p.proc.send_signal(signal.SIGKILL)
        p.proc.wait()
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
        p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=int(os.environ.get("POSTERN_CRASH_KILLS", "5")))
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    print("kills %d, seed %d" % (args.kills, args.seed))

    with harness.Workdir() as wd:
        port = harness.free_port()
        wd.write("server.yaml", harness.config(port, "qmgr_scan_interval: 50ms", REST))
        data, queue = wd.join("data"), wd.join("queue")
        ledger = Ledger()
        seen = {box: set() for box in MAILBOXES}  # files stored at some kill
        for cycle in range(args.kills):
            one_life(wd, port, cycle, ledger, rng)
            for box, files in stored(data).items():
                seen[box] |= {n for n in files if n.endswith(".eml")}

        p = harness.Postern(["-config", "server.yaml"], wd.path)
        try:
            harness.wait_port(port, timeout=30)
            harness.wait_for(lambda: harness.queue_empty(queue), "the queue to drain", timeout=120)
            check(p.interrupt() == 0, "exit status after SIGINT")
        finally:
            p.kill()

        final = stored(data)
        lost, corrupted, duplicated, leftovers, vanished = [], [], [], [], []
        delivered = 0
        for qid, (raw, boxes) in ledger.acked.items():
            whole = True
            for box in boxes:
                got = final[box].get(qid + ".eml")
                if got is None:
                    lost.append((box, qid))
                    whole = False
                elif got != raw:
                    corrupted.append((box, qid))
                    whole = False
            delivered += whole
        for box, files in final.items():
            tokens = {}
            for name, content in files.items():
                if not name.endswith(".eml"):
                    leftovers.append((box, name))
                    continue
                m = TOKEN.search(content)
                tokens.setdefault(m.group(1) if m else name, []).append(name)
            duplicated += [(box, names) for names in tokens.values() if len(names) > 1]
            vanished += [(box, name) for name in seen[box] if name not in files]
        extra = sum(1 for box, files in final.items() for name in files
                    if name.endswith(".eml") and name[:-4] not in ledger.acked)

        print("kills %d, acknowledged %d, delivered %d, lost %d, duplicated %d, corrupted %d"
              % (args.kills, len(ledger.acked), delivered, len(lost), len(duplicated),
                 len(corrupted)))
        print("delivered copies of messages whose 250 the kill cut off: %d" % extra)
        check(not ledger.twice, "queue ids acknowledged twice: %r" % ledger.twice[:5])
        check(not lost, "lost: %r" % lost[:5])
        check(not corrupted, "corrupted: %r" % corrupted[:5])
        check(not duplicated, "duplicated: %r" % duplicated[:5])
        check(not leftovers, "leftovers in mailboxes: %r" % leftovers[:5])
        check(not vanished, "stored files that disappeared: %r" % vanished[:5])
        check(harness.queue_ids(queue, "bounce") == [], "nothing bounced")
        check(len(ledger.acked) >= args.kills, "every life acknowledged something")
        # At most one message per client can be queued with its 250 unsent.
        check(extra <= CLIENTS * args.kills, "%d unacknowledged copies" % extra)


if __name__ == "__main__":
    main()
