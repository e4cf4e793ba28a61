"""Mail loops end instead of going round for ever: a domain whose MX points
back at this server is never dialled ("mail loop: MX points back to this
host", deferred like any temporary failure, and nothing more is accepted),
and a message that already carries 50 hop lines bounces with "mail loop
detected (50 hops)" while one with 49 is still relayed. Real DNS and a real
exchanger in a private network namespace; postern listens on port 25."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

OURS, EXCHANGER = "127.0.0.90", "127.0.0.92"
LOOP = "[loop.test] mail loop: MX points back to this host"


def message(hops, subject):
    received = "".join("Received: from hop%d.test by hop%d.test; Mon, 1 Jan 2024 00:00:00 +0000"
                       "\r\n" % (i, i + 1) for i in range(hops))
    return (received + "Subject: %s\r\n\r\nround and round\r\n" % subject).encode()


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("loop.test", "mx.loop.test", 10), ("ok.test", "mx.ok.test", 10)],
                hosts=[("mx.loop.test", OURS), ("mx.ok.test", EXCHANGER)])
        sink = lab.sink(EXCHANGER)
        text = harness.config(25, "relay_allowed: true\nqmgr_scan_interval: 200ms",
                              harness.LOCAL_DOMAIN, hostname="mx.local.test",
                              listen=OURS + ":25")
        with harness.serving(wd, text) as p:
            harness.wait_port(25, OURS)
            queue = wd.join("queue")

            looped = harness.send_mail(25, "a@origin.test", ["x@loop.test"],
                                       message(0, "to a loop"), host=OURS)
            harness.wait_for(lambda: harness.queue_ids(queue, "deferred") == [looped],
                             "the looping message in deferred")
            meta = harness.wait_record(queue, "deferred", looped, "last_error",
                                       "the looping message's record")
            check(meta["last_error"] == LOOP, "last_error %r" % meta["last_error"])
            # Had we dialled ourselves, a second message would have arrived.
            time.sleep(1)
            accepted = [e["queue_id"] for e in p.events("message_accepted")]
            check(accepted == [looped], "accepted %r" % accepted)

            fifty = harness.send_mail(25, "a@origin.test", ["y@ok.test"], message(50, "fifty"),
                                      host=OURS)
            fortynine = harness.send_mail(25, "a@origin.test", ["z@ok.test"],
                                          message(49, "forty-nine"), host=OURS)
            harness.wait_for(lambda: harness.queue_ids(queue, "bounce") == [fifty],
                             "the 50-hop message in bounce")
            meta = harness.wait_record(queue, "bounce", fifty, "last_error",
                                       "the 50-hop message's record")
            check(meta["last_error"] == "mail loop detected (50 hops)",
                  "last_error %r" % meta["last_error"])
            (headers, body), = sink.wait_messages(1)
            check(headers["X-Rcpt-Args"] == ["<z@ok.test>"], headers)
            check(body[0] == "X-Forwarded-By: mx.local.test", "trace line %r" % body[:2])
            p.wait_event("delivery_success", where=lambda e: e["queue_id"] == fortynine)


def main():
    mxlab.require_tools()
    harness.run_with_dns(scenario)


if __name__ == "__main__":
    main()
