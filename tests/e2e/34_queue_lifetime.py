"""Messages do not wait for ever: one that still cannot be delivered five
days (the default max_queue_lifetime) after it was created goes to the
bounce directory with last_error "expired after 120h: <last error>", while
a younger one failing the same way is deferred as before. The old message
is made by back-dating a queued one while postern is stopped. Runs in a
private network namespace, where nothing answers on 127.0.0.71:25."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

DEAD = "x@[127.0.0.71]"
DETAIL = "[[127.0.0.71]] connect 127.0.0.71:25: connection refused"


def scenario(wd):
    port = harness.free_port()
    queue = wd.join("queue")
    raw = b"Subject: nobody home\r\n\r\nbody\r\n"
    # First run: accept two messages; each wakes the queue manager
    # (deliver_at_once), whose first attempt fails and defers it.
    first = "relay_allowed: true\nqmgr_scan_interval: 1h\ndeliver_at_once: true"
    with harness.serving(wd, harness.config(port, first), port=port):
        old = harness.send_mail(port, "a@origin.test", [DEAD], raw)
        young = harness.send_mail(port, "a@origin.test", [DEAD], raw)
        harness.wait_for(lambda: harness.queue_ids(queue, "deferred") == sorted([old, young]),
                         "both deferred after their first attempt")
    # Back-date the old one and make it due again.
    path = os.path.join(queue, "deferred", old + ".meta.json")
    with open(path) as f:
        meta = json.load(f)
    meta["created_at"] = "2020-01-01T00:00:00Z"
    meta["next_attempt"] = "2020-01-01T00:00:00Z"
    with open(path, "w") as f:
        json.dump(meta, f)

    with harness.serving(wd, harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms"),
                         port=port) as p:
        harness.wait_for(lambda: harness.queue_ids(queue, "bounce") == [old], "the old one bounced")
        harness.wait_for(lambda: harness.queue_ids(queue, "deferred") == [young],
                         "the young one deferred")
        # Logged once the record in bounce is rewritten; the pair lands first.
        ev = p.wait_event("delivery_permanent_failure", where=lambda e: e["queue_id"] == old)
        bounced = harness.read_meta(queue, "bounce", old)
        check(bounced["last_error"] == "expired after 120h: " + DETAIL,
              "last_error %r" % bounced["last_error"])
        check(bounced["last_smtp_response"] == DETAIL, "last response %r" % bounced)
        check(ev["detail"] == bounced["last_error"], "event %r" % ev)
        deferred = harness.read_meta(queue, "deferred", young)
        check(deferred["last_error"] == DETAIL, "young last_error %r" % deferred["last_error"])


if __name__ == "__main__":
    harness.run(scenario, netns="required")
