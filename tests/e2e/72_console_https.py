"""The console over HTTPS with certificates from files: the HTTPS listener
serves the same console as plain HTTP (its session cookie marked Secure), the certificate page shows the
loaded pair and reloads it on request; in development mode, where no
certificate manager exists, the HTTPS listener is skipped with an ERROR
line while plain HTTP keeps working; SIGINT stops both listeners."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import (PASSWORD, USER, Session, admin, csrf_field,  # noqa: E402
                            parse_set_cookie)

TLS = harness.TLS_FILES


def settings(wd):
    """The pair in wd and the console on plain HTTP and HTTPS: (text, http, https)."""
    smtp, http, https = harness.free_port(), harness.free_port(), harness.free_port()
    text = harness.config(smtp, rest=TLS % {"dir": wd.path} + harness.ONE_MAILBOX +
                          admin(http, https))
    return text, http, https


def with_certificates(wd):
    text, http, https = settings(wd)
    with harness.serving(wd, text) as p:
        ev = p.wait_event("admin_https_listen")
        check(ev.get("addr") == "127.0.0.1:%d" % https, "admin_https_listen %r" % ev)
        harness.wait_port(https)
        s = Session(https, tls=True)
        check("Mail admin" in s.get("/login").body, "login page over HTTPS")
        r = s.login(USER, PASSWORD)
        # Over HTTPS the browser must never hand the cookie to plain HTTP.
        _, _, attrs = parse_set_cookie(r.header("Set-Cookie"))
        check(attrs.get("secure") is True, "session cookie over HTTPS: %r" % r.header("Set-Cookie"))
        page = s.get("/certs")
        check("<td>file</td>" in page.body and "CN=mx.example.test" in page.body,
              "certificate page:\n" + page.body[-2500:])
        check(re.search(r"<th>Time remaining</th><td>\d+h\d+m\d+s</td>", page.body),
              "remaining validity")
        r = s.post("/certs", {"csrf": csrf_field(page.body, "/certs"), "action": "reload"})
        check(r.status == 200 and "Reload requested successfully." in r.body, "reload")
        # The same sessions work over plain HTTP: one console, two listeners.
        plain = Session(http)
        plain.cookies = dict(s.cookies)
        check(plain.get("/certs").status == 200, "session over HTTP")
    check(harness.refused(http) and harness.refused(https),
          "a console listener outlived the process")


def skipped_in_dev_mode(wd):
    text, http, https = settings(wd)
    with harness.serving(wd, text, ["-dev", "-config", "server.yaml"]) as p:
        ev = p.wait_event("admin_https_skipped")
        check(ev.get("level") == "ERROR" and ev.get("addr") == "127.0.0.1:%d" % https and
              ev.get("hint", "").startswith("set tls.enabled"), "admin_https_skipped %r" % ev)
        harness.wait_port(http)
        s = Session(http)
        s.login(USER, PASSWORD)
        check("No certificate manager is active" in s.get("/certs").body, "dev certificate page")
        check(harness.refused(https), "an HTTPS listener runs without certificates")


def scenario(wd):
    harness.make_cert_pair(wd.path)
    with_certificates(wd)
    skipped_in_dev_mode(wd)


if __name__ == "__main__":
    harness.run(scenario)
