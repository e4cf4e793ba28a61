"""Authenticated submission with real clients: a password set through the
control API (stored only as a bcrypt hash), swaks logging in with PLAIN and
LOGIN over STARTTLS on the submission listener and on the implicit-TLS
listener and relaying to a foreign domain with relaying off; AUTH neither
offered nor accepted before TLS, MAIL refused before a login, a wrong
password refused, sending as someone else refused, port 25 never offering
AUTH; and the password in no log line and no file."""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """submission_listen: "127.0.0.1:%(submission)d"
smtps_listen: "127.0.0.1:%(smtps)d"
qmgr_scan_interval: 1h
submission_auth: true"""
REST = harness.TLS_FILES + harness.LOCAL_DOMAIN + """mailboxes:
  - address: alice@example.test
    local_inbox: true
  - address: bob@example.test
    local_inbox: true
aliases:
  - address: sales@example.test
    destinations:
      - alice@example.test
"""
PASSWORD = "Corr3ct horse, battery"


def api(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=json.dumps(body) if body is not None else None)
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


def swaks(port, *args):
    out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port,
                          "--to", "far@elsewhere.test", "--body", "submitted"] + list(args),
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


def tls_transcript(port):
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.cmd("EHLO c.test")
    check(t.cmd("STARTTLS")[0].startswith("220 "), "STARTTLS refused")
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    t.sock = ctx.wrap_socket(t.sock)
    t.buf = b""
    return t


def scenario(wd):
    if not shutil.which("swaks"):
        harness.skip("swaks not installed")
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "smtps": harness.free_port(), "api": harness.free_port(), "dir": wd.path}
    text = harness.config(ports["mta"], SERVER % ports, REST % ports)
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}
    with harness.serving(wd, text, port=ports["mta"], env=env) as p:
        harness.wait_port(ports["api"])
        status, body = api(ports["api"], "PUT", "/v1/mailboxes/alice@example.test",
                           {"localInbox": True, "password": PASSWORD})
        check(status == 200, "set password: %d %s" % (status, body))
        status, body = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, body))
        with open(wd.join("server.yaml")) as f:
            saved = f.read()
        check(PASSWORD not in saved and "password_hash: \"$2b$10$" in saved,
              "the file keeps the password wrong:\n" + saved)

        # Logins that work: PLAIN and LOGIN, STARTTLS and implicit TLS, as
        # the mailbox and as an alias that reaches it; foreign recipients
        # are taken although relaying is off.
        login = ["--auth-user", "alice@example.test", "--auth-password", PASSWORD]
        sub, smtps = ports["submission"], ports["smtps"]
        for port, tls, mech, sender in ((sub, "--tls", "PLAIN", "alice@example.test"),
                                        (sub, "--tls", "LOGIN", "sales@example.test"),
                                        (smtps, "--tlsc", "PLAIN", "alice@example.test"),
                                        (smtps, "--tlsc", "LOGIN", "alice@example.test")):
            code, out = swaks(port, tls, "--auth", mech, "--from", sender, *login)
            check(code == 0 and "235 2.7.0 Authentication successful" in out and
                  "250 2.0.0 Queued as " in out, "%s on %d: %s" % (mech, port, out))
        # Each accepted message wakes the queue manager, which may already be
        # trying the relay; look for the records wherever they are.
        meta = harness.wait_for(lambda: queued_plans(wd.join("queue"), 4), "four queued records")
        check(meta[0]["delivery"]["actions"][0]["kind"] == "relay_smtp",
              "plan %r" % meta[0]["delivery"])
        # Each acceptance names the login last, whatever sender it used
        # (logged before the 250, so already in the log).
        accepted = p.events("message_accepted")
        check(len(accepted) == 4 and
              all(list(e)[-2:] == ["size", "user"] and e["user"] == "alice@example.test"
                  for e in accepted), "message_accepted %r" % accepted)

        # Refusals: a wrong password, someone else's address.
        code, out = swaks(ports["submission"], "--tls", "--auth", "PLAIN", "--from",
                          "alice@example.test", "--auth-user", "alice@example.test",
                          "--auth-password", "not it")
        check(code != 0 and "535 5.7.8 Authentication credentials invalid" in out, out)
        code, out = swaks(ports["submission"], "--tls", "--auth", "LOGIN", "--from",
                          "bob@example.test", *login)
        check(code != 0 and "553 5.7.1 Sender address not owned by you" in out, out)

        # Before TLS: no AUTH offered, AUTH refused, MAIL refused.
        t = harness.SMTPTranscript("127.0.0.1", ports["submission"])
        t.reply()
        ehlo = t.cmd("EHLO c.test")
        check(not any("AUTH" in l for l in ehlo) and "250-STARTTLS" in ehlo, "EHLO %r" % ehlo)
        check(t.cmd("AUTH PLAIN") == ["530 5.7.0 Must issue a STARTTLS command first"], "AUTH")
        check(t.cmd("MAIL FROM:<alice@example.test>") == ["530 5.7.0 Authentication required"],
              "MAIL before login")
        t.close()
        # Under TLS, still no mail without a login.
        t = tls_transcript(ports["submission"])
        check("250-AUTH PLAIN LOGIN" in t.cmd("EHLO c.test"), "AUTH not offered under TLS")
        check(t.cmd("MAIL FROM:<alice@example.test>") == ["530 5.7.0 Authentication required"],
              "MAIL before login under TLS")
        t.close()
        # Port 25 never offers AUTH, under TLS neither, and takes mail as before.
        t = tls_transcript(ports["mta"])
        ehlo = t.cmd("EHLO c.test")
        check(not any("AUTH" in l for l in ehlo), "port 25 offers AUTH: %r" % ehlo)
        check(t.cmd("AUTH PLAIN AGFAYgBj") == ["502 5.5.1 Command not recognized"], "AUTH on 25")
        check(t.cmd("MAIL FROM:<x@elsewhere.test>") == ["250 2.1.0 OK"], "MAIL on 25")
        check(t.cmd("RCPT TO:<far@elsewhere.test>") == ["554 5.7.1 Relay access denied"], "relay")
        t.close()

        failed = p.wait_event("smtp_auth_failed")
        check(failed.get("user") == "alice@example.test", "the name tried: %r" % failed)
        check(any(e["code"] == 535 and e["cmd"] == "AUTH"
                  for e in p.events("smtp_reply_refused")), "the 535 is not logged as refused")
        check(len(p.events("smtp_auth_ok")) == 5, "logins logged: %r" % p.events("smtp_auth_ok"))
    with open(os.path.join(wd.path, "postern.stdout")) as f:
        logged = f.read()
    check(PASSWORD not in logged and "Q29yc" not in logged, "the password reached the log")


def queued_plans(queue, count):
    """The records of the queued messages, from whichever state directory
    holds each, once there are count of them; None while a record is on the
    move or missing."""
    metas = []
    for state in ("incoming", "active", "deferred", "bounce"):
        for qid in harness.queue_ids(queue, state):
            try:
                metas.append(harness.read_meta(queue, state, qid))
            except (FileNotFoundError, ValueError):
                return None
    return metas if len(metas) == count else None


if __name__ == "__main__":
    harness.run(scenario)
