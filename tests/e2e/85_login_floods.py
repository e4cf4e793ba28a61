"""Logins under a flood from one address, against the real binary: 60 AUTH
attempts in parallel sessions get at most five passwords checked (counted
from the log and from the metrics page) and 454 for all the rest, and the
address stays barred; 16 parallel console logins (its cap per client)
likewise get five checks and 429 or 503 for the rest, the right password
included afterwards; mail is taken meanwhile. Loopback, where a webmail or
a reverse proxy sends everybody's logins from, is never barred: after more
wrong passwords than the limit the right one still logs in, on SMTP and on
the console. And a session that sends nothing but NOOP is closed after 100
of them. Runs in a private network namespace whose loopback interface also
carries an ordinary address, so postern sees a client that is not
loopback."""
import base64
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, PASSWORD_HASH, admin  # noqa: E402

PARALLEL = 60
CONSOLE_PARALLEL = 16
CLIENT_IP = "10.85.0.2"
SERVER = """submission_listen: "127.0.0.1:%(submission)d"
submission_auth: true
metrics: true
qmgr_scan_interval: 1h"""
REST = harness.TLS_FILES + """domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: alice@example.test
    local_inbox: true
    password_hash: "%(hash)s"
"""


def metric(api, name):
    c = http.client.HTTPConnection("127.0.0.1", api, timeout=20)
    c.request("GET", "/metrics")
    text = c.getresponse().read().decode()
    c.close()
    m = re.search(r"^%s (\d+)$" % re.escape(name), text, re.M)
    check(m is not None, "%s missing from the metrics page" % name)
    return int(m.group(1))


def read_reply(f):
    lines = []
    while True:
        line = f.readline().decode()
        check(line.endswith("\r\n"), "connection ended mid-reply: %r" % lines)
        lines.append(line.rstrip("\r\n"))
        if line[3:4] != "-":
            return lines


def auth_attempt(port, barrier, source=CLIENT_IP, password="not the password"):
    """One session from source up to an AUTH PLAIN sent together with all the others."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    try:
        f = sock.makefile("rb")
        read_reply(f)
        sock.sendall(b"EHLO flood.test\r\n")
        read_reply(f)
        sock.sendall(b"STARTTLS\r\n")
        check(read_reply(f)[0].startswith("220 "), "STARTTLS refused")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        tls = ctx.wrap_socket(sock)
        f = tls.makefile("rb")
        tls.sendall(b"EHLO flood.test\r\n")
        read_reply(f)
        guess = base64.b64encode(b"\0alice@example.test\0" + password.encode()).decode()
        barrier.wait(timeout=60)
        tls.sendall(("AUTH PLAIN %s\r\n" % guess).encode())
        return read_reply(f)[-1]
    finally:
        sock.close()


def smtp_flood(ports, p):
    before = metric(ports["api"], "postern_smtp_auth_checks_total")
    barrier = threading.Barrier(PARALLEL)
    with ThreadPoolExecutor(PARALLEL) as pool:
        replies = list(pool.map(lambda _: auth_attempt(ports["submission"], barrier),
                                range(PARALLEL)))
    checked = [r for r in replies if r.startswith("535 ")]
    refused = [r for r in replies if r in ("454 4.7.0 Too many failed authentications, try "
                                           "again later",
                                           "454 4.7.0 Temporary authentication failure")]
    check(len(checked) == 5 and len(refused) == PARALLEL - 5,
          "replies to %d parallel logins: %r" % (PARALLEL, sorted(set(replies))))
    check(metric(ports["api"], "postern_smtp_auth_checks_total") - before == 5,
          "passwords checked per the metrics page")
    check(len(p.events("smtp_auth_failed")) == 5, "smtp_auth_failed lines: %d" %
          len(p.events("smtp_auth_failed")))
    # The address stays barred, whatever it sends.
    barrier = threading.Barrier(1)
    check(auth_attempt(ports["submission"], barrier) ==
          "454 4.7.0 Too many failed authentications, try again later", "a later attempt")
    # Mail from elsewhere, and to this server, is taken all the while.
    harness.send_mail(ports["mta"], "x@far.test", ["alice@example.test"],
                      b"Subject: meanwhile\r\n\r\nstill here\r\n")


def console_login(port, barrier, password, source=CLIENT_IP):
    body = urllib.parse.urlencode({"username": "admin", "password": password})
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    try:
        barrier.wait(timeout=60)
        c.request("POST", "/login", body=body,
                  headers={"Content-Type": "application/x-www-form-urlencoded",
                           "Origin": "http://127.0.0.1:%d" % port})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def console_flood(ports, p):
    before = metric(ports["api"], "postern_console_login_checks_total")
    barrier = threading.Barrier(CONSOLE_PARALLEL)
    with ThreadPoolExecutor(CONSOLE_PARALLEL) as pool:
        replies = list(pool.map(lambda _: console_login(ports["http"], barrier, "guess"),
                                range(CONSOLE_PARALLEL)))
    statuses = sorted(status for status, _ in replies)
    failed = [b for s, b in replies if s == 200]
    check(len(failed) == 5 and all("invalid credentials" in b for b in failed),
          "statuses of %d parallel logins: %r" % (CONSOLE_PARALLEL, statuses))
    check(all(s in (429, 503) for s in statuses if s != 200), "statuses %r" % statuses)
    check(metric(ports["api"], "postern_console_login_checks_total") - before == 5,
          "console passwords checked per the metrics page")
    status, body = console_login(ports["http"], threading.Barrier(1), PASSWORD)
    check(status == 429 and "too many failed logins, try again later" in body,
          "the right password after the flood: %d" % status)


def loopback_is_never_barred(ports):
    """More wrong passwords than the limit from loopback, one after the
    other, are each checked and answered as wrong; the right one then logs in."""
    one = threading.Barrier(1)
    for i in range(6):
        reply = auth_attempt(ports["submission"], one, source="127.0.0.1")
        check(reply.startswith("535 "), "wrong AUTH %d from loopback: %r" % (i + 1, reply))
    reply = auth_attempt(ports["submission"], one, source="127.0.0.1", password=PASSWORD)
    check(reply.startswith("235 "), "the right AUTH from loopback: %r" % reply)
    for i in range(6):
        status, body = console_login(ports["http"], one, "guess", source="127.0.0.1")
        check(status == 200 and "invalid credentials" in body,
              "wrong console login %d from loopback: %d" % (i + 1, status))
    status, _ = console_login(ports["http"], one, PASSWORD, source="127.0.0.1")
    check(status == 302, "the right console login from loopback: %d" % status)


def idle_commands(port):
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.cmd("EHLO idle.test")
    # HELP and VRFY are refused, and refusals have a limit of their own.
    verbs = ["NOOP", "RSET", "EHLO idle.test", "noop x"]
    for i in range(100):
        check(not t.cmd(verbs[i % 4])[0].startswith("421"), "closed after %d commands" % i)
    check(t.cmd("NOOP") == ["421 4.7.0 Too many commands without mail"], "no 421 after 100")
    check(t.closed(), "the session stayed open after its 421")


def scenario(wd):
    subprocess.check_call(["ip", "addr", "add", CLIENT_IP + "/32", "dev", "lo"])
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "http": harness.free_port(), "api": harness.free_port()}
    text = harness.config(ports["mta"], SERVER % ports,
                          REST % {"dir": wd.path, "hash": PASSWORD_HASH} + admin(ports["http"]))
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}
    with harness.serving(wd, text, port=ports["mta"], env=env) as p:
        harness.wait_port(ports["submission"])
        harness.wait_port(ports["http"])
        harness.wait_port(ports["api"])
        smtp_flood(ports, p)
        console_flood(ports, p)
        loopback_is_never_barred(ports)
        idle_commands(ports["mta"])


if __name__ == "__main__":
    harness.run(scenario, netns="required")
