"""The console over HTTPS with certificates from files: the HTTPS listener
serves the same console as plain HTTP, the certificate page shows the
loaded pair and reloads it on request; in development mode, where no
certificate manager exists, the HTTPS listener is skipped with an ERROR
line while plain HTTP keeps working; SIGINT stops both listeners."""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import Session  # noqa: E402

PASSWORD = "tls secret"
# bcrypt (cost 4) of PASSWORD.
PASSWORD_HASH = "$2b$04$Xhgt57mhtiq4tOfQhIsQaOH12/WltB95.nto5Ln9cI/z7AdC8FkhS"

CONFIG = """server:
  hostname: mx.example.test
  listen: "127.0.0.1:%(smtp)d"
  queue_path: ./queue
  data_path: ./data
tls:
  enabled: true
  mode: file
  cert_file: %(dir)s/cert.pem
  key_file: %(dir)s/key.pem
domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: bob@example.test
    local_inbox: true
admin:
  enabled: true
  listen_http: "127.0.0.1:%(http)d"
  listen_https: "127.0.0.1:%(https)d"
  username: admin
  password_hash: "%(hash)s"
"""


def closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def with_certificates(wd):
    smtp, http, https = harness.free_port(), harness.free_port(), harness.free_port()
    wd.write("server.yaml", CONFIG % {"smtp": smtp, "http": http, "https": https,
                                      "dir": wd.path, "hash": PASSWORD_HASH})
    p = harness.Postern(["-config", "server.yaml"], wd.path)
    try:
        ev = p.wait_event("admin_https_listen")
        check(ev.get("addr") == "127.0.0.1:%d" % https, "admin_https_listen %r" % ev)
        harness.wait_port(https)
        s = Session(https, tls=True)
        check("Mail admin" in s.get("/login").body, "login page over HTTPS")
        s.login("admin", PASSWORD)
        page = s.get("/certs")
        check("<td>file</td>" in page.body and "CN=mx.example.test" in page.body,
              "certificate page:\n" + page.body[-2500:])
        check(re.search(r"<th>Time remaining</th><td>\d+h\d+m\d+s</td>", page.body),
              "remaining validity")
        csrf = re.search(r'name="csrf" value="([0-9a-f]{32})"', page.body).group(1)
        r = s.post("/certs", {"csrf": csrf, "action": "reload"})
        check(r.status == 200 and "Reload requested successfully." in r.body, "reload")
        # The same sessions work over plain HTTP: one console, two listeners.
        plain = Session(http)
        plain.cookies = dict(s.cookies)
        check(plain.get("/certs").status == 200, "session over HTTP")
        check(p.interrupt() == 0, "exit status after SIGINT")
        check(closed(http) and closed(https), "a console listener outlived the process")
    finally:
        p.kill()


def skipped_in_dev_mode(wd):
    smtp, http, https = harness.free_port(), harness.free_port(), harness.free_port()
    wd.write("dev.yaml", CONFIG % {"smtp": smtp, "http": http, "https": https,
                                   "dir": wd.path, "hash": PASSWORD_HASH})
    p = harness.Postern(["-dev", "-config", "dev.yaml"], wd.path)
    try:
        ev = p.wait_event("admin_https_skipped")
        check(ev.get("level") == "ERROR" and ev.get("addr") == "127.0.0.1:%d" % https and
              ev.get("hint", "").startswith("set tls.enabled"), "admin_https_skipped %r" % ev)
        harness.wait_port(http)
        s = Session(http)
        s.login("admin", PASSWORD)
        check("No certificate manager is active" in s.get("/certs").body, "dev certificate page")
        check(closed(https), "an HTTPS listener runs without certificates")
        check(p.interrupt() == 0, "exit status after SIGINT")
    finally:
        p.kill()


def main():
    with harness.Workdir() as wd:
        harness.make_cert_pair(wd.path)
        with_certificates(wd)
        skipped_in_dev_mode(wd)
    print("ok")


if __name__ == "__main__":
    main()
