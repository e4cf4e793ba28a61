"""The queue as an operator meets it, against the real binary with
server.queue_admin: mail that cannot be stored is deferred; the control API
lists it with its last error, shows one message with its headers, deletes
one, and retries the others once the fault is gone, each retry delivered at
the next scan; the console's Queue page shows the counts and retries with
its CSRF-protected form. Every action is logged with who asked. Without the
switch, the same routes are plain 404s."""
import http.client
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, USER, Session, admin  # noqa: E402

TOKEN = "queue-token"
RCPT = "user@example.test"


def api(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, headers={"Authorization": "Bearer " + TOKEN})
    resp = conn.getresponse()
    body = resp.read().decode("utf-8", "replace")
    conn.close()
    if resp.getheader("Content-Type") == "application/json":
        return resp.status, json.loads(body)
    return resp.status, body


def settings(wd, queue_admin):
    ports = {"smtp": harness.free_port(), "api": harness.free_port(),
             "http": harness.free_port()}
    server = "qmgr_scan_interval: 200ms\n" + ("queue_admin: true\n" if queue_admin else "")
    text = harness.config(ports["smtp"], server=server) + admin(
        ports["http"], base_hosts="[mail.example.test]")
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_TOKEN": TOKEN,
           "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}
    return text, env, ports


def switched_off(wd):
    text, env, ports = settings(wd, queue_admin=False)
    with harness.serving(wd, text, port=ports["api"], env=env):
        for method, path in (("GET", "/v1/queue"), ("POST", "/v1/queue/retry"),
                             ("GET", "/v1/queue/1765769125000000001-00000000000000a1")):
            status, body = api(ports["api"], method, path)
            check((status, body) == (404, "404 page not found\n"),
                  "%s %s without the switch: %d %r" % (method, path, status, body))
        harness.wait_port(ports["http"])
        r = Session(ports["http"]).get("/queue")
        check((r.status, r.body) == (404, "404 page not found\n"), "console /queue: %d" % r.status)


def deferred_ids(wd, count):
    return harness.wait_for(
        lambda: len(harness.queue_ids(wd.join("queue"), "deferred")) == count and
        harness.queue_ids(wd.join("queue"), "deferred"), "%d deferred messages" % count)


def delivered(wd, count):
    harness.wait_for(lambda: len(harness.mailbox_files(wd.join("data"), RCPT)) == count,
                     "%d messages in the mailbox" % count)


def once_let_go(action, busy, what):
    """Runs action until busy(its result) is false. A message's pair lands in
    deferred before the queue manager has let go of it; until then an
    operator's action is refused "in delivery", which says to ask again."""
    def attempt():
        got = action()
        return None if busy(got) else got
    return harness.wait_for(attempt, "the queue manager to let go for " + what)


def scenario(wd):
    switched_off(wd)
    text, env, ports = settings(wd, queue_admin=True)
    # A file where the mailbox directory belongs: every delivery fails
    # temporarily until it is gone.
    blocker = harness.mailbox_dir(wd.join("data"), RCPT)
    os.makedirs(os.path.dirname(blocker))
    open(blocker, "w").close()
    with harness.serving(wd, text, port=ports["smtp"], env=env) as p:
        harness.wait_port(ports["api"])
        ids = [harness.send_mail(ports["smtp"], "sender@far.test", [RCPT],
                                 b"Subject: stuck %d\r\n\r\nbody\r\n" % n)
               for n in range(3)]
        check(deferred_ids(wd, 3) == sorted(ids), "the three messages are deferred")

        status, page = api(ports["api"], "GET", "/v1/queue?state=deferred&limit=2")
        check(status == 200 and page["counts"]["deferred"] == 3 and page["total"] == 3 and
              [m["id"] for m in page["messages"]] == sorted(ids)[:2], "listing: %r" % page)
        first = page["messages"][0]
        check(first["attempts"] == 1 and first["lastError"] and first["nextAttempt"] and
              first["sender"] == "sender@far.test" and first["recipients"] == [RCPT],
              "listed message: %r" % first)

        status, one = api(ports["api"], "GET", "/v1/queue/" + ids[0])
        check(status == 200 and one["state"] == "deferred" and
              {"name": "Subject", "value": "stuck 0"} in one["headers"] and
              one["delivery"] == [{"kind": "local_inbox", "mailbox": RCPT, "done": False}],
              "one message: %r" % one)

        status, gone = once_let_go(lambda: api(ports["api"], "DELETE", "/v1/queue/" + ids[2]),
                                   lambda got: "in delivery" in str(got[1]), "the delete")
        check(status == 200 and gone == {"id": ids[2], "deleted": "deferred"}, "delete: %r" % gone)
        check(ids[2] not in harness.queue_ids(wd.join("queue"), "deferred"), "deleted from disk")
        check(api(ports["api"], "DELETE", "/v1/queue/" + ids[2])[0] == 404, "deleted twice")

        os.remove(blocker)
        status, made = api(ports["api"], "POST", "/v1/queue/%s/retry" % ids[0])
        check(status == 200 and made["outcome"] == "made_due", "retry: %r" % made)
        delivered(wd, 1)
        status, made = api(ports["api"], "POST", "/v1/queue/retry")
        check(status == 200 and made == {"madeDue": 1}, "retry all: %r" % made)
        delivered(wd, 2)
        harness.wait_for(lambda: harness.queue_empty(wd.join("queue")), "an empty queue")

        # The console: a new stuck message, seen on the Queue page and
        # retried through its form once the fault is gone again.
        os.rename(blocker, blocker + ".delivered")
        open(blocker, "w").close()
        stuck = harness.send_mail(ports["smtp"], "sender@far.test", [RCPT],
                                  b"Subject: console\r\n\r\nbody\r\n")
        deferred_ids(wd, 1)
        s = Session(ports["http"])
        s.login(USER, PASSWORD)
        r = s.get("/queue")
        check(r.status == 200 and "<tr><th>Deferred (waiting for a retry)</th><td>1</td></tr>"
              in r.body and stuck in r.body and 'href="/queue">Queue</a>' in r.body,
              "queue page: %d %s" % (r.status, r.body[:2000]))
        os.remove(blocker)
        csrf = re.search(r'name="csrf" value="([0-9a-f]{32})"', r.body).group(1)
        r = once_let_go(lambda: s.post("/queue", {"csrf": csrf, "action": "retry", "id": stuck}),
                        lambda got: "err=in-delivery" in (got.header("Location") or ""),
                        "the console's retry")
        check(r.status == 303 and r.header("Location") == "/queue?msg=made-due",
              "console retry: %d %r" % (r.status, r.header("Location")))
        delivered(wd, 1)

        actions = [(e["msg"], e.get("origin"), e.get("queue_id")) for e in p.logs()
                   if e.get("msg", "").startswith("queue_")]
        for want in (("queue_delete", "api", ids[2]), ("queue_retry", "api", ids[0]),
                     ("queue_retry_all", "api", None), ("queue_retry", "console", stuck)):
            check(want in actions, "log lacks %r: %r" % (want, actions))


if __name__ == "__main__":
    harness.run(scenario)
