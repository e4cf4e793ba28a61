"""The admin console's access control against the real binary: the host
check, login with a bcrypt hash (wrong case and wrong password refused,
each failure costing a second, loopback never barred: a reverse proxy
sends everybody's logins from there), the session
cookie's exact attributes, independent sessions, logout and CSRF, method rules,
redirects and 404s, oversized forms, request logging, and a clean stop."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, Session, admin, parse_set_cookie, plain  # noqa: E402


def host_check(port):
    s = Session(port)
    for host, ok in [("LOCALHOST:%d" % port, True), ("mail.example.TEST:1234", True),
                     ("[::1]:%d" % port, True), ("127.0.0.1", True),
                     ("127.0.0.2:%d" % port, False), ("", False), ("evil.test", False),
                     ("mail.example.test.evil.test", False)]:
        r = s.get("/login", host_header=host)
        if ok:
            check(r.status == 200 and "Mail admin" in r.body, "Host %r: %d" % (host, r.status))
        else:
            plain(r, 403, "forbidden host")
    # Guarded pages check the host before the session.
    plain(s.get("/domains", host_header="evil.test"), 403, "forbidden host")


def routes_without_session(port):
    s = Session(port)
    r = s.get("/login/")
    check(r.status == 308 and r.header("Location") == "/login", "GET /login/: %d" % r.status)
    for path in ("/nothing", "/domains/", "/dev"):
        r = s.get(path)
        check(r.status == 404, "GET %s: %d %r" % (path, r.status, r.body[:80]))
    for path in ("/", "/domains", "/dev/raw?kind=inbox", "/advanced/yaml"):
        r = s.get(path)
        check(r.status == 302 and r.header("Location") == "/login", "GET %s: %d" % (path, r.status))
    s.cookies["mailadm"] = "0" * 32  # unknown, as after a restart
    r = s.get("/domains")
    check(r.status == 302 and r.header("Location") == "/login", "stale cookie: %d" % r.status)
    plain(Session(port).request("PUT", "/login", body=""), 405, "method")


def logins(port):
    s = Session(port)
    for user, pw in [("Admin", PASSWORD), ("admin", PASSWORD.upper()), ("admin", ""),
                     ("", PASSWORD)]:
        r = s.post("/login", {"username": user, "password": pw})
        check(r.status == 200 and "invalid credentials" in r.body and not r.all("Set-Cookie"),
              "login %r/%r: %d" % (user, pw, r.status))
    plain(s.request("POST", "/login", body="%zz=1"), 400, "bad form")

    r = s.post("/login", {"username": "admin", "password": PASSWORD})
    check(r.status == 302 and r.header("Location") == "/", "login: %d" % r.status)
    cookies = r.all("Set-Cookie")
    check(len(cookies) == 1, "want one cookie, got %r" % cookies)
    name, value, attrs = parse_set_cookie(cookies[0])
    check(name == "mailadm" and re.fullmatch(r"[0-9a-f]{32}", value), "cookie %r" % cookies[0])
    check(attrs == {"path": "/", "max-age": "3600", "httponly": True, "samesite": "Lax"},
          "cookie attributes %r" % cookies[0])
    return s


def sessions_and_csrf(port):
    a, b = Session(port), Session(port)
    a.login("admin", PASSWORD)
    b.login("admin", PASSWORD)
    check(a.cookies["mailadm"] != b.cookies["mailadm"], "two logins share a session")
    ta, tb = a.csrf("/domains"), b.csrf("/domains")
    check(ta != tb, "two sessions share a CSRF token")

    plain(a.get("/logout"), 405, "POST only")
    plain(a.post("/logout", {}), 403, "csrf mismatch")
    plain(a.post("/logout", {"csrf": tb}), 403, "csrf mismatch")  # the other session's
    # One digit changed (a token may end in "0" already).
    wrong = ta[:-1] + ("1" if ta.endswith("0") else "0")
    plain(a.post("/domains", {"csrf": wrong, "action": "add", "name": "x.test"}), 403,
          "csrf mismatch")
    check(a.get("/domains").status == 200, "session lost after a refused logout")

    r = a.post("/logout", {"csrf": ta})
    check(r.status == 302 and r.header("Location") == "/login", "logout: %d" % r.status)
    _, value, attrs = parse_set_cookie(r.header("Set-Cookie"))
    check(value == "" and attrs.get("max-age") == "0" and attrs.get("path") == "/",
          "logout cookie %r" % r.header("Set-Cookie"))
    check(a.get("/domains").status == 302, "logged-out session still works")
    check(b.get("/domains").status == 200, "logout ended the other session too")
    return b


def methods_and_limits(s, port):
    plain(s.request("DELETE", "/domains"), 405, "method")
    plain(s.request("PUT", "/runtime/apply", body=""), 405, "method")
    plain(s.request("POST", "/setup/dns", body=""), 405, "method")
    plain(s.request("POST", "/dev/inbox", body=""), 405, "GET only")
    # Any method reaches the dashboard.
    check(s.request("DELETE", "/").status == 200, "dashboard by DELETE")
    big = "csrf=x&name=" + "a" * (2 << 20)
    try:
        r = s.request("POST", "/domains", body=big)
        check(r.status in (400, 413), "2 MiB form: %d" % r.status)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused and closed before the client had sent it all: also a refusal
    check(s.get("/domains").status == 200, "server unwell after a big form")


def loopback_never_barred(port):
    """More failures in a row than the limit (five) from loopback: each is
    checked and costs a second, and the right password still logs in."""
    s = Session(port)
    for _ in range(6):
        start = time.time()
        r = s.post("/login", {"username": "admin", "password": "guess"})
        check(r.status == 200 and "invalid credentials" in r.body, "failure: %d" % r.status)
        check(time.time() - start >= 0.9, "a failed login cost no time")
    r = s.post("/login", {"username": "admin", "password": PASSWORD})
    check(r.status == 302 and r.all("Set-Cookie"),
          "the right password after six failures: %d %r" % (r.status, r.body[-300:]))


def scenario(wd):
    smtp, http = harness.free_port(), harness.free_port()
    # Blanks and capitals in base_hosts: the host check trims and folds them.
    text = harness.config(smtp, rest=harness.ONE_MAILBOX +
                          admin(http, base_hosts='[" Mail.Example.Test "]'))
    with harness.serving(wd, text) as p:
        ev = p.wait_event("admin_http_listen")
        check(ev.get("addr") == "127.0.0.1:%d" % http and ev.get("lite") is False,
              "admin_http_listen %r" % ev)
        harness.wait_port(http)
        host_check(http)
        routes_without_session(http)
        s = logins(http)
        s = sessions_and_csrf(http)
        methods_and_limits(s, http)
        loopback_never_barred(http)

        reqs = p.events("http_request")
        check(any(e.get("method") == "GET" and e.get("path") == "/nothing" and
                  e.get("remote", "").startswith("127.0.0.1:") for e in reqs),
              "unknown paths are logged too")
        keys = list(reqs[0].keys())
        check(keys[-3:] == ["method", "path", "remote"], "http_request attributes %r" % keys)
        check(not p.events("admin_login_no_config"), "unexpected no-config warning")
        check(not p.events("admin_login_barred"), "loopback was barred")
        for e in p.logs():
            check(PASSWORD not in str(e), "the password reached the log")
        start = time.time()
    # Leaving serving stopped it with SIGINT and checked the exit status.
    check(time.time() - start < 8, "shutdown took too long")


if __name__ == "__main__":
    harness.run(scenario)
