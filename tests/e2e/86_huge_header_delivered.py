"""A message whose header is folded over thousands of lines (3 MB of "<",
which the record would write six bytes a character) is acknowledged and
then delivered: the record keeps a bounded prefix of the header, so the
queue manager can read it and the message does not sit in the queue for
ever. The mailbox gets the message whole."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402


def scenario(wd):
    port = harness.free_port()
    text = harness.config(port, "max_message_size: 8388608", harness.ONE_MAILBOX)
    body = (b"From: a@elsewhere.test\r\nSubject:"
            + b"".join(b" " + b"<" * 998 + b"\r\n" for _ in range(3200))
            + b"To: user@example.test\r\n\r\nbody\r\n")
    with harness.serving(wd, text, port=port) as p:
        t = harness.SMTPTranscript("127.0.0.1", port)
        t.reply()
        t.cmd("EHLO big.test")
        check(t.cmd("MAIL FROM:<a@elsewhere.test>") == ["250 2.1.0 OK"], "MAIL refused")
        check(t.cmd("RCPT TO:<user@example.test>") == ["250 2.1.5 OK"], "RCPT refused")
        check(t.cmd("DATA")[0].startswith("354"), "DATA refused")
        t.send(body + b".\r\n")
        reply = t.reply()
        check(reply[0].startswith("250 2.0.0 Queued as "), "not queued: %r" % reply)
        queue_id = reply[0][len("250 2.0.0 Queued as "):]
        t.cmd("QUIT")
        t.close()

        mailbox = wd.join("data", "mailboxes", "example.test", "user", queue_id + ".eml")
        deadline = time.time() + 60
        while not os.path.exists(mailbox) and time.time() < deadline:
            check(p.proc.poll() is None, "postern died")
            time.sleep(0.1)
        check(os.path.exists(mailbox), "not delivered; queue: %r" % [
            (state, sorted(os.listdir(wd.join("queue", state))))
            for state in ("incoming", "active", "deferred")])
        with open(mailbox, "rb") as f:
            check(f.read() == body, "the mailbox copy differs from the message")
        print("peak RSS %d KiB" % harness.peak_rss_kib(p.proc.pid))


if __name__ == "__main__":
    harness.run(scenario)
