"""Slow senders in DATA, in real time: a steady 60 KB/s upload of a 20 MiB
message (about 350 s, longer than the 300 s one read may wait) is accepted
and delivered byte for byte, because the whole of DATA is bounded by the
size limit at 10 KB/s; at the same time a sender that falls silent in the
middle of its message is cut once 300 s pass without a byte, with "451
4.3.0 Failed reading DATA", and leaves no file in the queue. Both run at
once, so the scenario takes about six minutes; it sleeps while it waits."""
import hashlib
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SIZE = 20 * 1024 * 1024          # the slow message, stored form
RATE = 60000                     # bytes per second on the wire
MAX_SIZE = 24 * 1024 * 1024      # a DATA phase of 24 MiB / 10 KB/s, about 42 min
READ_LIMIT = 300                 # seconds one read may wait


def body_lines():
    """The message as lines of 78 bytes plus CR LF (no leading dots), 20 MiB."""
    head = b"Subject: slow\r\nTo: user@example.test\r\n\r\n"
    line = b"x" * 78 + b"\r\n"
    count = (SIZE - len(head)) // len(line)
    tail = SIZE - len(head) - count * len(line)
    return head, line, count, b"y" * (tail - 2) + b"\r\n"


def start_data(port):
    t = harness.SMTPTranscript("127.0.0.1", port, timeout=30)
    check(t.reply()[0].startswith("220 "), "greeting")
    t.cmd("EHLO slow.example")
    check(t.cmd("MAIL FROM:<s@example.org>") == ["250 2.1.0 OK"], "MAIL")
    check(t.cmd("RCPT TO:<user@example.test>") == ["250 2.1.5 OK"], "RCPT")
    check(t.cmd("DATA")[0].startswith("354 "), "DATA")
    return t


def steady(port, out):
    """Sends the 20 MiB message at RATE, paced on the clock, and keeps the
    reply and the digest of what was sent."""
    t = start_data(port)
    head, line, count, last = body_lines()
    digest = hashlib.sha256()
    began = time.monotonic()
    sent = 0
    chunk = []

    def push(data):
        nonlocal sent
        t.send(data)
        digest.update(data)
        sent += len(data)
        ahead = began + sent / RATE - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)

    push(head)
    for i in range(count):
        chunk.append(line)
        if len(chunk) == 50:  # 4000 bytes, a tenth of a second
            push(b"".join(chunk))
            chunk = []
    push(b"".join(chunk) + last)
    t.send(b".\r\n")
    t.sock.settimeout(120)
    out["reply"] = t.reply()
    out["seconds"] = time.monotonic() - began
    out["sha256"] = digest.hexdigest()
    t.close()


def silent(port, out):
    """Sends a little of a message, then nothing: the server must cut it."""
    t = start_data(port)
    t.send(b"Subject: stalled\r\n\r\n" + b"z" * 70000 + b"\r\n")
    quiet_since = time.monotonic()
    t.sock.settimeout(READ_LIMIT + 120)
    try:
        out["reply"] = t.reply()
    except (EOFError, OSError) as e:
        out["reply"] = ["no reply: %r" % e]
    out["silent_for"] = time.monotonic() - quiet_since
    out["closed"] = t.closed(timeout=10)
    t.close()


def scenario(wd):
    port = harness.free_port()
    text = harness.config(port, "max_message_size: %d\ndeliver_at_once: true" % MAX_SIZE)
    with harness.serving(wd, text, port=port) as p:
        fast, stalled = {}, {}
        threads = [threading.Thread(target=steady, args=(port, fast)),
                   threading.Thread(target=silent, args=(port, stalled))]
        for th in threads:
            th.start()
        for th in threads:
            th.join()

        check(stalled.get("reply") == ["451 4.3.0 Failed reading DATA"],
              "silent sender: %r" % stalled.get("reply"))
        check(READ_LIMIT - 1 <= stalled["silent_for"] < READ_LIMIT + 60,
              "silent sender cut after %.1f s" % stalled["silent_for"])
        check(stalled["closed"], "silent sender's connection closed")
        check(any(e.get("err") == "read: i/o timeout" for e in p.events("data_read_error")),
              "data_read_error with the time-out")

        check(fast.get("reply", [""])[0].startswith("250 2.0.0 Queued as "),
              "slow sender after %.0f s: %r" % (fast.get("seconds", 0), fast.get("reply")))
        check(fast["seconds"] > READ_LIMIT, "the upload took longer than one read may wait")
        qid = fast["reply"][0].split()[-1]
        data = wd.join("data")
        harness.wait_for(lambda: harness.mailbox_files(data, "user@example.test"),
                         "the slow message in its mailbox", timeout=120)
        path = os.path.join(harness.mailbox_dir(data, "user@example.test"), qid + ".eml")
        with open(path, "rb") as f:
            stored = hashlib.sha256(f.read()).hexdigest()
        check(stored == fast["sha256"], "the stored message is what was sent")
        queue = wd.join("queue")
        harness.wait_for(lambda: harness.queue_empty(queue), "the queue to drain")
        leftovers = [n for d in ("incoming", "active") for n in os.listdir(os.path.join(queue, d))]
        check(not leftovers, "files left in the queue: %r" % leftovers)
    print("slow sender accepted after %.0f s; silent sender cut after %.0f s"
          % (fast["seconds"], stalled["silent_for"]))


if __name__ == "__main__":
    harness.run(scenario)
