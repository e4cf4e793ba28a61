"""Exchangers that misbehave cannot hang or crash the client: silence, a
greeting without a line end, garbage that announces more lines, and a line
that never ends all end in a Temporary result once the deadline passes (or,
for the endless line, as soon as it outgrows the reply buffer)."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402

CASES = [
    ("silent.test", "127.0.0.51", dict(mode="silent"), "read banner: timed out"),
    ("noend.test", "127.0.0.52", dict(greeting="220 no line end", mode="no-line-end"),
     "read banner: timed out"),
    ("garbage.test", "127.0.0.53", dict(greeting="garbage in, garbage out", mode="greeting-only"),
     "read banner: timed out"),
    ("endless.test", "127.0.0.54", dict(mode="endless"),
     "read banner: reply line longer than 4096 bytes"),
    ("mute.test", "127.0.0.55", dict(replies={"EHLO": [None]}), "read EHLO: connection closed"),
]


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[(domain, "mx." + domain, 10) for domain, _, _, _ in CASES],
                hosts=[("mx." + domain, ip) for domain, ip, _, _ in CASES])
        for domain, ip, kwargs, _ in CASES:
            lab.peer(ip, **kwargs)
        for domain, _, _, detail in CASES:
            r = lab.probe("s@origin.test", ["x@" + domain], "x\r\n", timeout="2s")
            harness.check(r["temporary"], "%s: %r" % (domain, r))
            harness.check(r["detail"] == "[%s] %s" % (domain, detail), r)


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
