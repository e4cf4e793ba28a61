"""Per-destination limits in a private network namespace with four
exchangers: a fast one; a busy one that answers 421 once two connections
are open (and greets slowly, so connections pile up); one that is down
(it hangs up before its banner); and one that takes one recipient of two.
With the destinations block: the fast one's mail is not held up by the
others (median delay with and without them, same run); after its first
421 the busy one never sees more connections than its limit; the down one
is probed once per probe interval while the rest of its mail is deferred
without a connection; and a message to two recipients at one domain goes
in one transaction where a 550 fails that recipient alone."""
import os
import smtplib
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402

BUSY_LIMIT = 3
PROBE_SECONDS = 3

REST = """domains:
  - name: local.test
    local_delivery: true
destinations:
  group_recipients: true
  receivers:
    - name: busy
      domains: [busy.test]
      concurrency: %d
    - name: down
      domains: [down.test]
      probe_interval: %ds
""" % (BUSY_LIMIT, PROBE_SECONDS)


class BusyPeer(mxlab.ScriptedPeer):
    """Greets after a pause; a connection that finds two open gets 421."""

    def __init__(self, ip, pause):
        self.pause = pause
        self.open = 0
        self.refused = 0
        self.most_after_421 = 0
        super().__init__(ip)

    def _serve(self, conn, session):
        with self.lock:
            self.open += 1
            crowded = self.open > 2
            if crowded:
                self.refused += 1
            if self.refused:
                self.most_after_421 = max(self.most_after_421, self.open)
        try:
            if crowded:
                conn.sendall(b"421 4.7.0 too many connections from you\r\n")
                conn.close()
                return
            time.sleep(self.pause)
            super()._serve(conn, session)
        finally:
            with self.lock:
                self.open -= 1


class DownPeer(mxlab.ScriptedPeer):
    """Takes the connection and hangs up before a word: counted, never served."""

    def _serve(self, conn, session):
        conn.close()


def scenario(wd):
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[(d, "mx." + d, 10) for d in ("fast.test", "busy.test", "down.test",
                                                 "group.test")],
                hosts=[("mx.fast.test", "127.0.0.51"), ("mx.busy.test", "127.0.0.52"),
                       ("mx.down.test", "127.0.0.53"), ("mx.group.test", "127.0.0.54")])
        fast = lab.peer("127.0.0.51")
        busy = BusyPeer("127.0.0.52", pause=1.0)
        lab.peers.append(busy)
        down = DownPeer("127.0.0.53")
        lab.peers.append(down)
        group = lab.peer("127.0.0.54", replies={"RCPT": ["250 2.1.5 ok",
                                                         "550 5.1.1 no such user here"]})
        port = harness.free_port()
        text = harness.config(port, "relay_allowed: true\nqmgr_scan_interval: 200ms\n"
                              "concurrency: 6", REST, hostname="mx.local.test")
        with harness.serving(wd, text, port=port) as p:
            queue = wd.join("queue")
            raw = harness.relay_message

            def fast_delays(count, tag):
                delays = []
                for i in range(count):
                    before = len(fast.finished())
                    start = time.time()
                    harness.send_mail(port, "alice@example.org", ["f@fast.test"],
                                      raw("%s %d" % (tag, i)))
                    harness.wait_for(lambda: len(fast.finished()) > before,
                                     "fast mail %s %d" % (tag, i), timeout=30, interval=0.02)
                    delays.append(time.time() - start)
                return delays

            alone = fast_delays(3, "alone")

            # The down destination: its first failure makes it down...
            first = harness.send_mail(port, "alice@example.org", ["d@down.test"], raw("down 0"))
            p.wait_event("destination_down", where=lambda e: e["destination"] == "down")
            harness.wait_record(queue, "deferred", first, "last_error", "first down message")
            check(len(down.sessions) == 1, "down peer: %d connections" % len(down.sessions))
            # ...and what follows within the probe interval costs no connection.
            later = [harness.send_mail(port, "alice@example.org", ["d%d@down.test" % i],
                                       raw("down %d" % i)) for i in range(1, 4)]
            for qid in later:
                meta = harness.wait_record(queue, "deferred", qid, "last_error",
                                           "down message %s" % qid)
                check("not reachable" in meta["last_error"], "last_error %r" % meta["last_error"])
            check(len(down.sessions) == 1, "down peer: %d connections" % len(down.sessions))
            probe_due = time.time() + PROBE_SECONDS

            # A crowd for the busy destination, then fast mail behind it.
            session = smtplib.SMTP("127.0.0.1", port, timeout=30)
            session.ehlo("client.test")
            for i in range(8):
                harness.send_mail(port, "alice@example.org", ["b%d@busy.test" % i],
                                  raw("busy %d" % i), smtp=session)
            session.quit()
            beside = fast_delays(3, "beside")
            check(statistics.median(beside) <= statistics.median(alone) + 0.8,
                  "fast mail held up: alone %r, beside the busy crowd %r" % (alone, beside))

            # After the probe interval one new message probes once; the
            # others that come with it wait for the probe, then defer.
            harness.wait_for(lambda: time.time() >= probe_due, "the probe interval", timeout=10)
            again = [harness.send_mail(port, "alice@example.org", ["e%d@down.test" % i],
                                       raw("again %d" % i)) for i in range(3)]
            for qid in again:
                harness.wait_record(queue, "deferred", qid, "last_error", "message %s" % qid)
            check(len(down.sessions) == 2, "down peer: %d connections, want one probe more"
                  % len(down.sessions))

            # The busy one: every message either went through or got its
            # 421; after the first 421 it never saw more than the limit.
            harness.wait_for(lambda: len(busy.finished()) + busy.refused >= 8,
                             "the busy crowd answered", timeout=60)
            check(busy.refused >= 1, "the busy peer never had to say 421")
            check(busy.most_after_421 <= BUSY_LIMIT,
                  "busy peer saw %d connections after its first 421" % busy.most_after_421)
            check(busy.refused <= BUSY_LIMIT, "%d 421s: the limit did not come down"
                  % busy.refused)
            p.wait_event("destination_throttled", where=lambda e: e["destination"] == "busy")

            # Two recipients at one domain: one transaction, one 550 for one.
            two = harness.send_mail(port, "alice@example.org", ["a@group.test", "b@group.test"],
                                    raw("two"))
            harness.wait_for(lambda: group.finished(), "the group transaction")
            meta = harness.wait_record(queue, "bounce", two, "last_error", "the group message")
            check(len(group.sessions) == 1, "%d transactions" % len(group.sessions))
            rcpts = [c for c in group.sessions[0]["commands"] if c.upper().startswith("RCPT")]
            check(rcpts == ["RCPT TO:<a@group.test>", "RCPT TO:<b@group.test>"], "%r" % rcpts)
            data = group.sessions[0]["data"]
            check(data.startswith(b"X-Forwarded-By: mx.local.test\r\nFrom: "), "%r" % data[:120])
            actions = {a["forward_to"]: a for a in meta["delivery"]["actions"]}
            check(actions["a@group.test"].get("done") and not actions["a@group.test"].get("failed"),
                  "a: %r" % actions["a@group.test"])
            check(actions["b@group.test"].get("failed") and not actions["b@group.test"].get("done"),
                  "b: %r" % actions["b@group.test"])
            check("550 5.1.1 no such user here" in meta["last_error"], meta["last_error"])


if __name__ == "__main__":
    harness.run_with_dns(scenario)
