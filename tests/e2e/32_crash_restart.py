"""Crash safety end to end: while several clients send messages and earlier
ones are being delivered, postern is killed with SIGKILL, restarted, killed
again, as often as asked (--kills, default 5; make test-crash runs 100).
After a last restart the queue must drain, and every message that was
acknowledged with 250 must be in each of its local mailboxes exactly once,
byte for byte as sent, with no leftovers. Prints acknowledged, delivered,
lost, duplicated and corrupted; any lost, duplicated or corrupted message,
or a stored file that disappears, fails the run. --mailbox-format maildir
runs the same with Maildir mailboxes (a copy cut off in tmp/ by a kill is
counted, not a fault: it is swept at a start-up 36 hours later)."""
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

REST = harness.TEAM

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


def stored(data, maildir):
    """mailbox -> {file name: bytes} of every entry in the two mailboxes;
    in a Maildir the names are "new/...", "cur/..." and "tmp/..."."""
    out = {}
    for box in MAILBOXES:
        d = harness.mailbox_dir(data, box)
        files = {}
        for name in harness.mailbox_files(data, box):
            path = os.path.join(d, name)
            if maildir and name == "Maildir":
                for sub in ("tmp", "new", "cur"):
                    for entry in sorted(os.listdir(os.path.join(path, sub))):
                        with open(os.path.join(path, sub, entry), "rb") as f:
                            files[sub + "/" + entry] = f.read()
                continue
            with open(path, "rb") as f:
                files[name] = f.read()
        out[box] = files
    return out


MAILDIR_NAME = re.compile(r"^(?:new|cur)/([0-9]+-[0-9a-f]{16})\.mx\.example\.test,S=([0-9]+)$")


def delivered_id(name, content, maildir):
    """The queue id of a delivered copy's name, or None for anything else; a
    Maildir name must carry the copy's true size."""
    if not maildir:
        return name[:-4] if name.endswith(".eml") else None
    m = MAILDIR_NAME.match(name)
    return m.group(1) if m and int(m.group(2)) == len(content) else None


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
    ap.add_argument("--mailbox-format", choices=("eml", "maildir"), default="eml")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    maildir = args.mailbox_format == "maildir"
    print("kills %d, seed %d, mailbox format %s" % (args.kills, args.seed, args.mailbox_format))

    with harness.Workdir() as wd:
        port = harness.free_port()
        server = "qmgr_scan_interval: 50ms" + ("\nmailbox_format: maildir" if maildir else "")
        wd.write("server.yaml", harness.config(port, server, REST))
        data, queue = wd.join("data"), wd.join("queue")
        ledger = Ledger()
        seen = {box: set() for box in MAILBOXES}  # files stored at some kill
        for cycle in range(args.kills):
            one_life(wd, port, cycle, ledger, rng)
            for box, files in stored(data, maildir).items():
                seen[box] |= {n for n, c in files.items() if delivered_id(n, c, maildir)}

        p = harness.Postern(["-config", "server.yaml"], wd.path)
        try:
            harness.wait_port(port, timeout=30)
            harness.wait_for(lambda: harness.queue_empty(queue), "the queue to drain", timeout=120)
            check(p.interrupt() == 0, "exit status after SIGINT")
        finally:
            p.kill()

        final = stored(data, maildir)
        lost, corrupted, duplicated, leftovers, vanished = [], [], [], [], []
        cut_off = 0
        copies = {}  # mailbox -> queue id -> [contents]
        for box, files in final.items():
            ids = copies.setdefault(box, {})
            for name, content in files.items():
                qid = delivered_id(name, content, maildir)
                if qid is not None:
                    ids.setdefault(qid, []).append(content)
                elif maildir and name.startswith("tmp/"):
                    cut_off += 1
                else:
                    leftovers.append((box, name))
        delivered = 0
        for qid, (raw, boxes) in ledger.acked.items():
            whole = True
            for box in boxes:
                got = copies[box].get(qid, [])
                if not got:
                    lost.append((box, qid))
                    whole = False
                elif any(c != raw for c in got):
                    corrupted.append((box, qid))
                    whole = False
            delivered += whole
        for box, ids in copies.items():
            tokens = {}
            for qid, contents in ids.items():
                for content in contents:
                    m = TOKEN.search(content)
                    tokens.setdefault(m.group(1) if m else qid, []).append(qid)
            duplicated += [(box, names) for names in tokens.values() if len(names) > 1]
            vanished += [(box, name) for name in seen[box] if name not in final[box]]
        extra = sum(1 for ids in copies.values() for qid in ids if qid not in ledger.acked)

        print("kills %d, acknowledged %d, delivered %d, lost %d, duplicated %d, corrupted %d"
              % (args.kills, len(ledger.acked), delivered, len(lost), len(duplicated),
                 len(corrupted)))
        print("delivered copies of messages whose 250 the kill cut off: %d" % extra)
        if maildir:
            print("copies cut off in Maildir tmp/ by a kill: %d" % cut_off)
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
