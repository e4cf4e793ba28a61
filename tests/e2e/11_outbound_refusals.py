"""How exchangers' refusals steer a delivery: a 450 at the second RCPT ends
that dialogue (the third recipient is never sent) and the next exchanger gets
the whole message; with no exchanger left the result is Temporary. A 550 at
RCPT is Permanent and the next exchanger is not tried. A message for two
domains where one refuses is Permanent, with both domains' details."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402

MESSAGE = "Subject: refusals\r\n\r\nbody\r\n"
BUSY = {"RCPT": ["250 2.1.5 ok", "450 4.2.1 mailbox busy"]}


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("busy.test", "mx1.busy.test", 10), ("busy.test", "mx2.busy.test", 20),
                    ("stuck.test", "mx.stuck.test", 10),
                    ("refuse.test", "mx1.refuse.test", 10), ("refuse.test", "mx2.refuse.test", 20),
                    ("ok.test", "mx.ok.test", 10)],
                hosts=[("mx1.busy.test", "127.0.0.21"), ("mx2.busy.test", "127.0.0.22"),
                       ("mx.stuck.test", "127.0.0.23"), ("mx1.refuse.test", "127.0.0.24"),
                       ("mx2.refuse.test", "127.0.0.25"), ("mx.ok.test", "127.0.0.26")])
        busy1 = lab.peer("127.0.0.21", replies=BUSY)
        busy2 = lab.sink("127.0.0.22")
        stuck = lab.peer("127.0.0.23", replies=BUSY)
        refuse1 = lab.sink("127.0.0.24", extra=["-f", "RCPT"])
        refuse2 = lab.peer("127.0.0.25")
        ok = lab.sink("127.0.0.26")

        rcpts = ["a@busy.test", "b@busy.test", "c@busy.test"]
        r = lab.probe("s@origin.test", rcpts, MESSAGE)
        harness.check(r["success"], "busy.test: %r" % r)
        harness.check(busy1.sessions[0]["commands"][1:] ==
                      ["MAIL FROM:<s@origin.test>", "RCPT TO:<a@busy.test>", "RCPT TO:<b@busy.test>"],
                      "first exchanger saw %r" % busy1.sessions[0]["commands"])
        (headers, _), = busy2.wait_messages(1)
        harness.check(headers["X-Rcpt-Args"] == ["<%s>" % a for a in rcpts], headers)

        r = lab.probe("s@origin.test", ["a@stuck.test", "b@stuck.test", "c@stuck.test"], MESSAGE)
        harness.check(r["temporary"], "stuck.test: %r" % r)
        harness.check(r["detail"] == "[stuck.test] RCPT failed: 450 4.2.1 mailbox busy", r)
        harness.check(len(stuck.sessions[0]["commands"]) == 4, stuck.sessions[0])

        r = lab.probe("s@origin.test", ["x@refuse.test"], MESSAGE)
        harness.check(r["permanent"], "refuse.test: %r" % r)
        harness.check(r["detail"].startswith("[refuse.test] RCPT failed: 5"), r["detail"])
        harness.check(refuse2.sessions == [], "second exchanger was tried after a 5xx")

        r = lab.probe("s@origin.test", ["x@ok.test", "y@refuse.test"], MESSAGE)
        harness.check(r["permanent"], "two domains: %r" % r)
        first, _, second = r["detail"].partition("; ")
        harness.check(first.startswith("[ok.test] delivered: 250"), r["detail"])
        harness.check(second.startswith("[refuse.test] RCPT failed: 5"), r["detail"])
        ok.wait_messages(1)
        harness.check(refuse2.sessions == [], "second exchanger was tried after a 5xx")
        harness.check(refuse1.messages() == [], "the refusing exchanger stored a message")


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
