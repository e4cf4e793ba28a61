"""What the MX lookup says decides the delivery, through a real DNS server:
a domain that does not exist is Permanent "domain not found"; a server that
refuses or never answers is Temporary "lookup MX for <domain>: ..." and
nothing is dialled, not even the domain's own address; a name that is no
valid DNS name is Permanent "invalid domain"; an address literal is dialled
as it is, without asking DNS."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

MESSAGE = "Subject: dns\r\n\r\nbody\r\n"


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        # gone.test does not exist; stuck.test is forwarded to a server that
        # never answers; refused.example lies outside what this server knows,
        # so it refuses the question.
        lab.dns(mx=[("ok.test", "mx.ok.test", 10)],
                hosts=[("mx.ok.test", "127.0.0.81")],
                extra=["--address=/gone.test/", "--server=/stuck.test/127.0.0.9#53"])
        lab.sink("127.0.0.81")
        literal = lab.sink("127.0.0.82")

        r = lab.probe("s@origin.test", ["x@ok.test"], MESSAGE)
        check(r["success"], "ok.test: %r" % r)

        r = lab.probe("s@origin.test", ["x@gone.test"], MESSAGE)
        check(r["permanent"] and r["detail"] == "[gone.test] domain not found", "gone: %r" % r)

        for domain in ("refused.example", "stuck.test"):
            r = lab.probe("s@origin.test", ["x@" + domain], MESSAGE, timeout="2s")
            want = "[%s] lookup MX for %s: " % (domain, domain)
            check(r["temporary"] and r["detail"].startswith(want), "%s: %r" % (domain, r))

        r = lab.probe("s@origin.test", ["x@b\u00fccher.test"], MESSAGE)
        check(r["permanent"] and r["detail"] == "[b\u00fccher.test] invalid domain",
              "non-ASCII: %r" % r)

        r = lab.probe("s@origin.test", ["x@[127.0.0.82]"], MESSAGE)
        check(r["success"], "literal: %r" % r)
        (headers, _), = literal.wait_messages(1)
        check(headers["X-Rcpt-Args"] == ["<x@[127.0.0.82]>"], headers)
        with open(os.path.join(wd.path, "dnsmasq.log"), "rb") as f:
            queries = f.read()
        check(b"query[MX] ok.test" in queries, "dnsmasq logs no queries:\n%r" % queries[-2000:])
        check(b"127.0.0.82]" not in queries and b"query[A] stuck.test" not in queries and
              b"query[A] refused.example" not in queries,
              "looked up what must not be:\n%r" % queries[-2000:])


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
