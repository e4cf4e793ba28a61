"""GET /metrics on the control API of the real binary (server.metrics on;
off, the route answers 404 as if it did not exist), parsed by the
Prometheus client library's own text parser: behind the API's guard (the
token), reception and delivery counters that move with a delivered message,
the delivery latency histogram, queue sizes per state, and the serving
certificate's days remaining (a two-day certificate)."""
import http.client
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

TOKEN = "metrics-token"


def get(port, auth="Bearer " + TOKEN):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/metrics", headers={"Authorization": auth} if auth else {})
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, resp.getheader("Content-Type"), body


def samples(text):
    """{(name, sorted label items): value} through the reference parser."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def scenario(wd):
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        harness.skip("python3-prometheus-client is not installed")
    harness.make_cert_pair(wd.path)
    smtp, api = harness.free_port(), harness.free_port()
    tls = ("tls:\n  enabled: true\n  mode: file\n  cert_file: %s/cert.pem\n"
           "  key_file: %s/key.pem\n" % (wd.path, wd.path))
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % api,
           "MAILCONTROL_TOKEN": TOKEN}
    # Without the key the route does not exist, as before it was built.
    text = harness.config(smtp, "qmgr_scan_interval: 200ms", harness.ONE_MAILBOX + tls)
    with harness.serving(wd, text, port=smtp, env=env):
        harness.wait_port(api)
        status, _, body = get(api)
        check(status == 404 and body == "404 page not found\n",
              "without the key: %d %r" % (status, body))

    text = harness.config(smtp, "qmgr_scan_interval: 200ms\nmetrics: true",
                          harness.ONE_MAILBOX + tls)
    with harness.serving(wd, text, port=smtp, env=env) as p:
        harness.wait_port(api)
        status, _, _ = get(api, auth=None)
        check(status == 401, "without the token: %d" % status)

        status, ctype, before_text = get(api)
        check(status == 200, "status %d" % status)
        check(ctype.startswith("text/plain; version=0.0.4"), "content type %r" % ctype)
        before = samples(before_text)
        qid = harness.send_mail(smtp, "alice@example.org", ["user@example.test"],
                                b"Subject: counted\r\n\r\nhello\r\n")
        p.wait_event("delivery_success", where=lambda e: e["queue_id"] == qid)
        after = samples(get(api)[2])

        def delta(name, **labels):
            key = (name, tuple(sorted(labels.items())))
            check(key in after, "%s%r missing" % (name, labels))
            return after[key] - before.get(key, 0)

        check(delta("postern_messages_accepted_total") == 1, "accepted")
        check(delta("postern_smtp_sessions_total") >= 1, "sessions")
        check(after[("postern_smtp_sessions_open", ())] == 0, "sessions open after QUIT")
        check(delta("postern_messages_delivered_total") == 1, "delivered")
        check(delta("postern_delivery_actions_total", kind="local_inbox",
                    result="delivered") == 1, "local action")
        check(delta("postern_delivery_latency_seconds_count") == 1, "latency count")
        check(after[("postern_delivery_latency_seconds_bucket", (("le", "+Inf"),))] ==
              after[("postern_delivery_latency_seconds_count", ())], "+Inf bucket = count")
        for state in ("incoming", "active", "deferred", "bounce"):
            check(after[("postern_queue_messages", (("state", state),))] == 0,
                  "queue %s not empty" % state)
        days = after[("postern_certificate_days_remaining", ())]
        check(1.9 < days <= 2.0, "certificate days remaining %r" % days)


def main():
    harness.run(scenario)


if __name__ == "__main__":
    main()
