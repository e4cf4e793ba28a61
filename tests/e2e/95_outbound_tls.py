"""Opportunistic TLS towards exchangers, in a private network namespace with
dnsmasq and scripted exchangers on 127.0.0.5x:25. With outbound_tls: may a
message goes over TLS 1.3 to an exchanger that offers STARTTLS (EHLO said
again after the upgrade, the body intact) and delivery_success says
"TLSv1.3"; an exchanger whose TLS breaks after its 220 gets the message on a
second, plain connection; one that offers nothing gets it in plain text; both
log "none". Without the key nothing changes: no STARTTLS although offered,
and delivery_success has no tls attribute."""
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

OFFERS = "250-peer.test\r\n250-SIZE 10240000\r\n250 STARTTLS"


raw = harness.relay_message


def commands(session):
    return [c.split(":")[0].split(" ")[0].upper() for c in session["commands"]]


def scenario(wd):
    harness.make_cert_pair(wd.path, cn="mx.tls.test")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(wd.join("cert.pem"), wd.join("key.pem"))
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[("tls.test", "mx.tls.test", 10), ("broken.test", "mx.broken.test", 10),
                    ("plain.test", "mx.plain.test", 10)],
                hosts=[("mx.tls.test", "127.0.0.51"), ("mx.broken.test", "127.0.0.52"),
                       ("mx.plain.test", "127.0.0.53")])
        secure = lab.peer("127.0.0.51", replies={"EHLO": [OFFERS]}, tls=ctx)
        broken = lab.peer("127.0.0.52", replies={"EHLO": [OFFERS, OFFERS]}, tls="broken")
        plain = lab.peer("127.0.0.53")
        port = harness.free_port()
        text = harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms\n"
                              "outbound_tls: may", hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            ids = {}
            for name in ("tls", "broken", "plain"):
                ids[name] = harness.send_mail(port, "alice@example.org", ["bob@%s.test" % name],
                                              raw(name))
            for name, qid in ids.items():
                ev = p.wait_event("delivery_success", where=lambda e, q=qid: e["queue_id"] == q)
                want = "TLSv1.3" if name == "tls" else "none"
                check(ev.get("tls") == want, "%s: delivery_success %r" % (name, ev))

        done = secure.finished()
        check(len(done) == 1, "TLS peer got %d messages" % len(done))
        check(done[0].get("tls") == "TLSv1.3", "TLS peer session %r" % done[0].get("tls"))
        check(commands(done[0])[:4] == ["EHLO", "STARTTLS", "EHLO", "MAIL"],
              "TLS dialogue %r" % done[0]["commands"])
        check(done[0]["data"].endswith(raw("tls").replace(b"\r\n.dot", b"\r\n..dot") +
                                       b".\r\n"), "body over TLS %r" % done[0]["data"])

        check(len(broken.sessions) == 2, "broken peer saw %d connections" % len(broken.sessions))
        check(commands(broken.sessions[0]) == ["EHLO", "STARTTLS"],
              "first connection %r" % broken.sessions[0]["commands"])
        check("STARTTLS" not in commands(broken.sessions[1]) and broken.finished(),
              "plain retry %r" % broken.sessions[1]["commands"])
        check(len(plain.finished()) == 1 and "STARTTLS" not in commands(plain.sessions[0]),
              "plain peer %r" % plain.sessions[0]["commands"])

        # The key absent: as before, whatever the exchanger offers.
        text = harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms",
                              hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            qid = harness.send_mail(port, "alice@example.org", ["carol@tls.test"], raw("again"))
            ev = p.wait_event("delivery_success", where=lambda e: e["queue_id"] == qid)
            check("tls" not in ev, "delivery_success without the key %r" % ev)
        last = secure.finished()[-1]
        check("STARTTLS" not in commands(last) and "tls" not in last,
              "without the key %r" % last["commands"])


if __name__ == "__main__":
    harness.run_with_dns(scenario)
