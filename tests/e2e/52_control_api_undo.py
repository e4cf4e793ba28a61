"""The control API can list and undo, against the real binary: a domain, a
mailbox with a password and an alias are created, listed and deleted
again; deleting what is still in use (a domain with mailboxes or aliases,
a mailbox an alias delivers to) is refused with 409 and what uses it,
leaving the file alone; after the deletions and an apply the lists and the
running routing are as before. No reply ever holds a password or a hash,
and an unknown key in the file is named at start-up and again when an
apply reloads the file."""
import http.client
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

TOKEN = "undo-token"
PASSWORD = "a mailbox passphrase"
REST = harness.ONE_MAILBOX + "bounce_notice: true\n"


def rcpt(port, address):
    """The reply to RCPT TO:<address> in a fresh session."""
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.cmd("EHLO c")
    t.cmd("MAIL FROM:<a@b.test>")
    reply = t.cmd("RCPT TO:<%s>" % address)
    t.close()
    return reply


def scenario(wd):
    port, api_port = harness.free_port(), harness.free_port()
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % api_port,
           "MAILCONTROL_TOKEN": TOKEN}
    text = harness.config(port, "submission_auth: true", rest=REST)
    replies = []

    def call(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", api_port, timeout=20)
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Authorization": "Bearer " + TOKEN})
        resp = conn.getresponse()
        data = resp.read().decode()
        conn.close()
        replies.append(data)
        return resp.status, data

    def listed(kind):
        status, data = call("GET", "/v1/" + kind + "/")
        check(status == 200, "GET %s: %d %s" % (kind, status, data))
        return json.loads(data)[kind]

    with harness.serving(wd, text, port=port, env=env) as p:
        harness.wait_port(api_port)
        warn = p.wait_event("config_unknown_key")
        check(warn["path"] == "bounce_notice" and warn["key"] == "bounce_notice" and
              warn["line"] > 0, "unknown key warning %r" % warn)
        # A reload reads the file again and says so again (the first save
        # below writes the file anew, without the key).
        status, data = call("POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, data))
        harness.wait_for(lambda: len(p.events("config_unknown_key")) == 2,
                         "the unknown key named again at the reload")
        original = {k: listed(k) for k in ("domains", "mailboxes", "aliases")}
        check(original["domains"] == [{"localDelivery": True, "name": "example.test"}],
              "domains %r" % original["domains"])

        for method, path, body in (
                ("PUT", "/v1/domains/other.test", {"localDelivery": True}),
                ("PUT", "/v1/mailboxes/bob@other.test", {"localInbox": True,
                                                         "password": PASSWORD}),
                ("PUT", "/v1/aliases/team@other.test", {"destinations": ["bob@other.test",
                                                                         "user@example.test"]})):
            status, data = call(method, path, body)
            check(status == 200, "%s %s: %d %s" % (method, path, status, data))
        check({"localDelivery": True, "name": "other.test"} in listed("domains"), "domain listed")
        bob = [m for m in listed("mailboxes") if m["address"] == "bob@other.test"]
        check(bob == [{"address": "bob@other.test", "forwardTo": [], "hasPassword": True,
                       "keepLocalCopy": False, "localInbox": True}], "mailbox listed %r" % bob)
        check({"address": "team@other.test", "destinations": ["bob@other.test",
                                                              "user@example.test"]}
              in listed("aliases"), "alias listed")

        status, data = call("POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, data))
        check(rcpt(port, "team@other.test") == ["250 2.1.5 OK"], "the new alias does not route")

        before = open(wd.join("server.yaml")).read()
        for path, reason in (
                ("/v1/domains/other.test", "domain still has mailboxes or aliases: other.test has "
                 "mailboxes bob@other.test and aliases team@other.test\n"),
                ("/v1/mailboxes/bob@other.test", "mailbox is still an alias destination: "
                 "bob@other.test is a destination of team@other.test\n")):
            status, data = call("DELETE", path)
            check(status == 409 and data == reason, "DELETE %s: %d %r" % (path, status, data))
        check(open(wd.join("server.yaml")).read() == before, "a refused delete changed the file")

        for path in ("/v1/aliases/team@other.test", "/v1/mailboxes/bob@other.test",
                     "/v1/domains/other.test"):
            status, data = call("DELETE", path)
            check(status == 200, "DELETE %s: %d %s" % (path, status, data))
        check({k: listed(k) for k in original} == original, "not back to the start")
        status, data = call("POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, data))
        check(rcpt(port, "team@other.test") == ["554 5.7.1 Relay access denied"],
              "the deleted alias still routes")

    for data in replies + [open(wd.join("server.yaml")).read(), open(p.out_path).read()]:
        check(PASSWORD not in data, "the password leaked: %r" % data[:300])
    for data in replies:
        check("$2b$" not in data and "$2a$" not in data and "password_hash" not in data,
              "a hash in a reply: %r" % data[:300])


if __name__ == "__main__":
    harness.run(scenario)
