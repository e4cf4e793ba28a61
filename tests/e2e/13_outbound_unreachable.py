"""Exchangers that refuse connections: every one is tried, and the result is
Temporary with the last address's connect error."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("dead.test", "mx1.dead.test", 10), ("dead.test", "mx2.dead.test", 20)],
                hosts=[("mx1.dead.test", "127.0.0.41"), ("mx2.dead.test", "127.0.0.42"),
                       ("alsodead.test", "127.0.0.43")])
        r = lab.probe("s@origin.test", ["x@dead.test"], "Subject: x\r\n\r\nx\r\n")
        harness.check(r["temporary"], "dead.test: %r" % r)
        harness.check(r["detail"] ==
                      "[dead.test] connect mx2.dead.test:25: 127.0.0.42:25: connection refused", r)

        # No MX: the domain's own address, refused just the same.
        r = lab.probe("s@origin.test", ["x@alsodead.test"], "x\r\n")
        harness.check(r["detail"] ==
                      "[alsodead.test] connect alsodead.test:25: 127.0.0.43:25: connection refused", r)


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
