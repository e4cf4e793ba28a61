"""Outbound delivery finds the exchangers through real DNS: MX hosts are tried
by preference, then by name, until one accepts; a domain without MX records
is dialled under its own name; a null MX refuses the domain for good."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402

MESSAGE = "From: a@origin.test\r\nSubject: order\r\n\r\nhello\r\n"


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("order.test", "b.mx.order.test", 10), ("order.test", "a.mx.order.test", 10),
                    ("order.test", "c.mx.order.test", 5), ("nomail.test", ".", 0)],
                hosts=[("c.mx.order.test", "127.0.0.13"), ("a.mx.order.test", "127.0.0.11"),
                       ("b.mx.order.test", "127.0.0.12"), ("plain.test", "127.0.0.20")])
        order = []
        lab.peer("127.0.0.13", greeting="421 4.3.2 c is busy", order=order)
        lab.peer("127.0.0.11", greeting="421 4.3.2 a is busy", order=order)
        b = lab.sink("127.0.0.12")
        plain = lab.sink("127.0.0.20")

        r = lab.probe("a@origin.test", ["User@Order.test"], MESSAGE)
        harness.check(r["success"], "order.test: %r" % r)
        harness.check(r["detail"].startswith("[order.test] delivered: 250"), r["detail"])
        harness.check(order == ["127.0.0.13", "127.0.0.11"], "exchangers tried: %r" % order)
        (headers, body), = b.wait_messages(1)
        harness.check(headers["X-Mail-Args"] == ["<a@origin.test>"], headers)
        harness.check(headers["X-Rcpt-Args"] == ["<User@Order.test>"], headers)
        harness.check(body[:4] == ["From: a@origin.test", "Subject: order", "", "hello"], body)

        r = lab.probe("", ["someone@plain.test"], MESSAGE)
        harness.check(r["success"], "plain.test: %r" % r)
        (headers, _), = plain.wait_messages(1)
        harness.check(headers["X-Mail-Args"] == ["<>"], headers)

        r = lab.probe("a@origin.test", ["x@nomail.test"], MESSAGE)
        harness.check(r["permanent"], "nomail.test: %r" % r)
        harness.check(r["detail"] == "[nomail.test] domain does not accept mail (null MX)", r)


if __name__ == "__main__":
    mxlab.require_tools()
    harness.run(scenario, netns="required")
