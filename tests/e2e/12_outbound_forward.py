"""A forward through the production sender, built as the engine builds it
(system resolver, port 25): the exchanger receives the two trace lines first,
then the unchanged message, with the original envelope sender in MAIL FROM
and the target as the only recipient."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402

MESSAGE = "From: alice@origin.test\r\nSubject: fwd\r\n\r\n.starts with a dot\r\nend\r\n"


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("fwd.test", "mx.fwd.test", 10)], hosts=[("mx.fwd.test", "127.0.0.31")])
        sink = lab.sink("127.0.0.31")

        r = lab.probe("alice@origin.test", ["Bob@Fwd.test"], MESSAGE,
                      forward="relay.postern.test", hostname="relay.postern.test")
        harness.check(r["success"], "forward: %r" % r)
        harness.check(r["detail"].startswith("[fwd.test] delivered: 250"), r["detail"])
        (headers, body), = sink.wait_messages(1)
        harness.check(headers["X-Helo-Args"] == ["relay.postern.test"], headers)
        harness.check(headers["X-Mail-Args"] == ["<alice@origin.test>"], headers)
        harness.check(headers["X-Rcpt-Args"] == ["<Bob@Fwd.test>"], headers)
        # The dot line was stuffed on the wire and arrives as it was written.
        want = ["X-Forwarded-By: relay.postern.test", "X-Original-Envelope-To: Bob@Fwd.test",
                "From: alice@origin.test", "Subject: fwd", "", ".starts with a dot", "end", ""]
        harness.check(body[:len(want)] == want, "received %r" % body)


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
