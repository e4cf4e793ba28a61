"""Per-user sending limits and the switch that stops a user, with real
sessions on the submission and implicit-TLS listeners: a user at its hourly
message limit gets 450 at MAIL for the message past it, and one at its
hourly recipient limit gets 450 for the recipient past it (the message with
the others is taken); each refusal is logged and counted; the console shows
the user as limited. The counts survive a restart, and once the counted
messages are more than an hour old (the counts file aged while the server
is down) the user sends again. A mailbox suspended with the console's
button gets 550 on both listeners, still receives mail and keeps its IMAP
password; the control API lets it send again."""
import base64
import http.client
import os
import re
import ssl
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, PASSWORD_HASH, USER, Session, admin  # noqa: E402

SERVER = """submission_listen: "127.0.0.1:%(submission)d"
smtps_listen: "127.0.0.1:%(smtps)d"
submission_auth: true
metrics: true
imap_passwd_file: %(dir)s/imap.passwd"""
REST = harness.TLS_FILES + """limits:
  per_user:
    messages_per_hour: 3
    recipients_per_hour: 5
domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: alice@example.test
    local_inbox: true
    password_hash: "%(hash)s"
  - address: bob@example.test
    local_inbox: true
    password_hash: "%(hash)s"
    limits:
      messages_per_hour: 0
  - address: carol@example.test
    local_inbox: true
    password_hash: "%(hash)s"
"""

LIMITED_MESSAGES = "450 4.7.1 Hourly message limit reached for this account, try again later"
LIMITED_RECIPIENTS = ("450 4.7.1 Hourly recipient limit reached for this account, "
                      "try again later")
SUSPENDED = "550 5.7.1 Sending suspended for this account"


def api(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path)
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


def unverified():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def login(ports, user, implicit=False):
    """A session logged in as user: STARTTLS on submission, or implicit TLS."""
    if implicit:
        raw = harness.SMTPTranscript("127.0.0.1", ports["smtps"]).sock
        t = harness.SMTPTranscript("127.0.0.1", 0, sock=unverified().wrap_socket(raw))
        t.reply()
    else:
        t = harness.SMTPTranscript("127.0.0.1", ports["submission"])
        t.reply()
        t.cmd("EHLO c.test")
        check(t.cmd("STARTTLS")[0].startswith("220 "), "STARTTLS refused")
        t.sock = unverified().wrap_socket(t.sock)
        t.buf = b""
    t.cmd("EHLO c.test")
    token = base64.b64encode(("\0%s\0%s" % (user, PASSWORD)).encode()).decode()
    reply = t.cmd("AUTH PLAIN " + token)
    check(reply == ["235 2.7.0 Authentication successful"], "login %s: %r" % (user, reply))
    return t


def submit(t, sender, rcpts):
    """One transaction: the MAIL reply, each RCPT's, and the final reply
    (None when nothing was sent)."""
    mail = t.cmd("MAIL FROM:<%s>" % sender)[0]
    if not mail.startswith("250 "):
        return mail, [], None
    replies = [t.cmd("RCPT TO:<%s>" % r)[0] for r in rcpts]
    if not any(r.startswith("250 ") for r in replies):
        t.cmd("RSET")
        return mail, replies, None
    check(t.cmd("DATA")[0].startswith("354 "), "DATA")
    t.send("Subject: limits\r\n\r\nbody\r\n.\r\n")
    return mail, replies, t.reply()[0]


def metric(ports, line):
    status, body = api(ports["api"], "GET", "/metrics")
    check(status == 200, "metrics: %d" % status)
    m = re.search("^" + re.escape(line) + r" (\d+)$", body, re.M)
    return int(m.group(1)) if m else None


def scenario(wd):
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "smtps": harness.free_port(), "api": harness.free_port(),
             "console": harness.free_port(), "dir": wd.path, "hash": PASSWORD_HASH}
    text = harness.config(ports["mta"], SERVER % ports, admin(ports["console"]) + REST % ports)
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}
    counts = wd.join("data", "sending_counts")

    with harness.serving(wd, text, port=ports["mta"], env=env) as p:
        harness.wait_port(ports["api"])
        harness.wait_port(ports["console"])
        # Three messages an hour: the fourth MAIL is refused, on either listener.
        t = login(ports, "alice@example.test")
        for n in range(3):
            mail, rcpts, final = submit(t, "alice@example.test", ["bob@example.test"])
            check(mail == "250 2.1.0 OK" and final.startswith("250 2.0.0 Queued as "),
                  "message %d: %r %r %r" % (n + 1, mail, rcpts, final))
        check(submit(t, "alice@example.test", ["bob@example.test"])[0] == LIMITED_MESSAGES,
              "the fourth message")
        t.close()
        t = login(ports, "alice@example.test", implicit=True)
        check(submit(t, "alice@example.test", ["bob@example.test"])[0] == LIMITED_MESSAGES,
              "the fourth message on the implicit-TLS listener")
        t.close()
        event = p.wait_event("sending_limited", where=lambda e: e.get("user") ==
                             "alice@example.test")
        check(event.get("limit") == "messages_per_hour" and event.get("max") == 3, event)

        # Bob has no message limit but five recipients an hour: the sixth
        # recipient is refused, the message goes to the other five.
        t = login(ports, "bob@example.test")
        rcpts = ["alice@example.test"] * 6
        mail, replies, final = submit(t, "bob@example.test", rcpts)
        check(replies == ["250 2.1.5 OK"] * 5 + [LIMITED_RECIPIENTS] and
              final.startswith("250 2.0.0 Queued as "), "%r %r" % (replies, final))
        check(submit(t, "bob@example.test", ["alice@example.test"])[0] == LIMITED_RECIPIENTS,
              "MAIL once no recipient can pass")
        t.close()
        check(metric(ports, 'postern_sending_limited_total{limit="messages_per_hour"}') == 2 and
              metric(ports, 'postern_sending_limited_total{limit="recipients_per_hour"}') == 2,
              "limited counters")

        # The console shows both as limited, and stops carol with its button.
        console = Session(ports["console"])
        console.login(USER, PASSWORD)
        page = console.get("/mailboxes").body
        check("<td>limited (messages_per_hour)</td>" in page and
              "<td>limited (recipients_per_hour)</td>" in page, page)
        csrf = console.csrf("/mailboxes")
        r = console.post("/mailboxes", {"csrf": csrf, "action": "suspend_sending",
                                        "address": "carol@example.test"})
        check(r.status == 303, "suspend: %d %s" % (r.status, r.body[:300]))
        r = console.post("/mailboxes", {"action": "resume_sending",
                                        "address": "carol@example.test"})
        check(r.status in (400, 403), "a form without its CSRF token: %d" % r.status)
        with open(wd.join("server.yaml")) as f:
            saved = f.read()
        check("    password_hash: \"%s\"\n    sending: suspended\n" % PASSWORD_HASH in saved,
              saved)
        status, body = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, body))
        check("<td>suspended</td>" in console.get("/mailboxes").body, "console: carol suspended")
        for implicit in (False, True):
            t = login(ports, "carol@example.test", implicit)
            mail = t.cmd("MAIL FROM:<carol@example.test>")
            check(mail == [SUSPENDED], "carol (implicit TLS %s): %r" % (implicit, mail))
            t.close()
        # Carol's mail and IMAP password are untouched.
        harness.send_mail(ports["mta"], "x@elsewhere.test", ["carol@example.test"],
                          b"Subject: to carol\r\n\r\nhi\r\n")
        harness.wait_for(lambda: harness.mailbox_files(wd.join("data"), "carol@example.test"),
                         "carol's mail delivered")
        with open(wd.join("imap.passwd")) as f:
            check("carol@example.test:{BLF-CRYPT}" + PASSWORD_HASH in f.read(),
                  "carol's IMAP password")

        # The API lets carol send again.
        status, body = api(ports["api"], "POST", "/v1/mailboxes/carol@example.test/resume")
        check(status == 200 and '"sending":"allowed"' in body, "resume: %d %s" % (status, body))
        status, body = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, body))
        t = login(ports, "carol@example.test", implicit=True)
        mail, _, final = submit(t, "carol@example.test", ["alice@example.test"])
        check(mail == "250 2.1.0 OK" and final.startswith("250 "), "carol again: %r" % mail)
        t.close()

        # The counts reach their file within seconds, not only at exit.
        harness.wait_for(lambda: os.path.exists(counts) and
                         " alice@example.test\n" in open(counts).read(), "counts written")

    # A restart keeps the counts: alice is still at her limit.
    with harness.serving(wd, None, port=ports["mta"], env=env):
        t = login(ports, "alice@example.test")
        check(submit(t, "alice@example.test", ["bob@example.test"])[0] == LIMITED_MESSAGES,
              "limit kept across a restart")
        t.close()

    # An hour on (the buckets' minutes moved back by 60 while the server is
    # down), the same counts let alice send again.
    with open(counts) as f:
        lines = f.read().splitlines()
    aged = [lines[0]]
    for line in lines[1:]:
        fields = line.split(" ")
        if fields[0] == "b":
            fields[1] = str(int(fields[1]) - 60)
        aged.append(" ".join(fields))
    with open(counts, "w") as f:
        f.write("\n".join(aged) + "\n")
    with harness.serving(wd, None, port=ports["mta"], env=env):
        t = login(ports, "alice@example.test", implicit=True)
        mail, _, final = submit(t, "alice@example.test", ["bob@example.test"])
        check(mail == "250 2.1.0 OK" and final.startswith("250 2.0.0 Queued as "),
              "after the hour: %r %r" % (mail, final))
        t.close()


if __name__ == "__main__":
    harness.run(scenario)
