"""SMTP extensions on, in a private network namespace: EHLO lists 8BITMIME,
PIPELINING and ENHANCEDSTATUSCODES; a declared SIZE above the limit, an
unknown MAIL or RCPT parameter and a pipelined transaction get their
replies; an 8-bit body declared BODY=8BITMIME is stored byte for byte; and
relayed to an exchanger that offers SIZE and 8BITMIME, MAIL declares both
and the body arrives unchanged."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

BODY = ("From: jos\u00e9@local.test\r\nSubject: caf\u00e9\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nna\u00efve \u00fcber\r\n"
        ".leading dot\r\n").encode("utf-8")


def scenario(wd):
    mxlab.require_tools()
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("far.test", "mx.far.test", 10)], hosts=[("mx.far.test", "127.0.0.41")])
        peer = lab.peer("127.0.0.41", replies={
            "EHLO": ["250-peer.test\r\n250-SIZE 52428800\r\n250-8BITMIME\r\n250 PIPELINING"]})
        port = harness.free_port()
        text = harness.config(port, "smtp_extensions: true\nrelay_allowed: true\n"
                              "max_message_size: 100000\nqmgr_scan_interval: 100ms",
                              hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            t = harness.SMTPTranscript("127.0.0.1", port)
            t.reply()
            ehlo = t.cmd("EHLO c.test")
            check(ehlo == ["250-mx.local.test greets c.test", "250-8BITMIME", "250-PIPELINING",
                           "250-ENHANCEDSTATUSCODES", "250 SIZE 100000"], "EHLO %r" % ehlo)
            rows = [("MAIL FROM:<a@b.test> SIZE=100001",
                     "552 5.3.4 Message size exceeds fixed maximum message size"),
                    ("MAIL FROM:<a@b.test> RET=HDRS", "555 5.5.4 Unsupported parameter"),
                    ("MAIL FROM:<a@b.test> SIZE=100000 BODY=8BITMIME", "250 2.1.0 OK"),
                    ("RCPT TO:<user@example.test> NOTIFY=SUCCESS",
                     "555 5.5.4 Unsupported parameter")]
            for command, want in rows:
                check(t.cmd(command) == [want], "%s -> %r" % (command, want))
            # Pipelined: the whole transaction in one write, replies in order.
            t.send("RSET\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<user@example.test>\r\n"
                   "RCPT TO:<nobody@example.test>\r\nDATA\r\n")
            replies = [t.reply()[0] for _ in range(5)]
            check(replies == ["250 2.0.0 OK", "250 2.1.0 OK", "250 2.1.5 OK",
                              "550 5.1.1 User unknown",
                              "354 Go ahead, end data with <CR><LF>.<CR><LF>"], "%r" % replies)
            t.send(b"Subject: pipelined\r\n\r\nx\r\n.\r\nQUIT\r\n")
            check(t.reply()[0].startswith("250 2.0.0 Queued as "), "pipelined DATA")
            check(t.reply() == ["221 2.0.0 Bye"], "QUIT")
            t.close()

            s = smtplib.SMTP("127.0.0.1", port, timeout=30)
            s.ehlo("c.test")
            check(s.has_extn("8bitmime"), "smtplib sees no 8BITMIME")
            s.mail("jose@local.test", ["BODY=8BITMIME", "SIZE=%d" % len(BODY)])
            code, _ = s.rcpt("friend@far.test")
            check(code == 250, "RCPT %d" % code)
            code, resp = s.data(BODY)
            check(code == 250, "DATA %d %r" % (code, resp))
            s.quit()
            queue_id = resp.decode().split()[-1]

            p.wait_event("forward_ok", timeout=20, where=lambda e: e["queue_id"] == queue_id)
            sessions = [x for x in peer.sessions if "RCPT TO:<friend@far.test>" in x["commands"]]
            check(len(sessions) == 1, "peer sessions %r" % peer.sessions)
            mail = [c for c in sessions[0]["commands"] if c.startswith("MAIL FROM:")]
            data = sessions[0]["data"]
            check(data.endswith(b"\r\n" + BODY.replace(b"\r\n.leading", b"\r\n..leading") +
                                b".\r\n"), "body changed on the way: %r" % data)
            sent = len(data) - len(b".\r\n") - 1  # the stuffed dot is no message byte
            check(mail == ["MAIL FROM:<jose@local.test> SIZE=%d BODY=8BITMIME" % sent],
                  "MAIL %r (message %d bytes)" % (mail, sent))


if __name__ == "__main__":
    harness.run(scenario, netns="required")
