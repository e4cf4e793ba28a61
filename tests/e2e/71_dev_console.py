"""The development console of the real binary (-dev -config, development
web view on loopback, no admin settings): no login anywhere, the host check
alone, only the viewer routes, and a message sent over SMTP shown in the
inbox list and the raw view; an alias to an outside address shows up in the
fake outbox with its metadata; path tricks are refused."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import Session, plain  # noqa: E402

DEV_MODE = """dev_mode:
  enabled: true
  smtp_listen: "127.0.0.1:%(smtp)d"
  http_listen: "127.0.0.1:%(http)d"
"""
REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: bob@example.test
    local_inbox: true
  - address: "o'neil@example.test"
    local_inbox: true
aliases:
  - address: friends@example.test
    destinations: [carol@elsewhere.example]
"""

RAW = b"From: alice@example.org\r\nSubject: <b>hello</b> & bye\r\n\r\nHi Bob.\r\n"


def scenario(wd):
    smtp, http = harness.free_port(), harness.free_port()
    # No directories: -dev puts them under the working directory.
    text = harness.config(smtp, "qmgr_scan_interval: 200ms",
                          DEV_MODE % {"smtp": smtp, "http": http} + REST, queue=None, data=None)
    wd.write("secret.txt", "TOP SECRET\n")
    with harness.serving(wd, text, ["-dev", "-config", "server.yaml"]) as p:
        ev = p.wait_event("admin_http_listen")
        check(ev.get("lite") is True and ev.get("addr") == "127.0.0.1:%d" % http,
              "admin_http_listen %r" % ev)
        harness.wait_port(http)
        harness.wait_port(smtp)
        s = Session(http)

        r = s.get("/")
        check(r.status == 302 and r.header("Location") == "/dev/inbox", "/: %d" % r.status)
        for path in ("/login", "/domains", "/logout", "/certs", "/dev/inbox/"):
            check(s.get(path).status == 404, "%s should not exist here" % path)
        plain(s.get("/dev/inbox", host_header="mail.example.test"), 403, "forbidden host")
        plain(s.get("/dev/raw", host_header="127.0.0.2"), 403, "forbidden host")
        plain(s.post("/dev/outbox", {}), 405, "GET only")

        page = s.get("/dev/inbox")
        check(page.status == 200 and "Local inbox messages" in page.body, "inbox page")
        check('href="/dev/outbox"' in page.body and 'href="/domains"' not in page.body,
              "the development console shows the short navigation")
        check("<option value=\"o&#39;neil@example.test\">" in page.body or
              "<option value=\"o&apos;neil@example.test\">" in page.body,
              "mailbox addresses are escaped in the picker")

        qid = harness.send_mail(smtp, "alice@example.org", ["bob@example.test"], RAW)
        harness.send_mail(smtp, "alice@example.org", ["friends@example.test"], RAW)
        # The alias copy may arrive first: wait for this very message.
        harness.wait_for(lambda: qid + ".eml" in harness.mailbox_files(wd.join("data"),
                                                                       "bob@example.test"),
                         "local delivery")
        page = s.get("/dev/inbox?mb=bob%40example.test")
        link = "/dev/raw?kind=inbox&amp;mb=bob%40example.test&amp;file=" + qid + ".eml"
        check(link in page.body, "inbox list lacks %s:\n%s" % (link, page.body[-1500:]))
        raw = s.get(link.replace("&amp;", "&"))
        check(raw.status == 200 and "&lt;b&gt;hello&lt;/b&gt; &amp; bye" in raw.body
              and "<b>hello" not in raw.body, "raw view of the inbox message")
        check("<h2>Metadata</h2>" not in raw.body, "inbox messages have no metadata")

        outbox = wd.join("data", "dev", "outbox")
        harness.wait_for(lambda: any(n.endswith(".eml") for n in
                                     (os.listdir(outbox) if os.path.isdir(outbox) else [])),
                         "the fake outbox copy")
        page = s.get("/dev/outbox")
        m = re.search(r'href="/dev/raw\?kind=outbox&amp;file=([^"]+)"', page.body)
        check(m is not None, "outbox list:\n" + page.body[-1500:])
        raw = s.get("/dev/raw?kind=outbox&file=" + m.group(1))
        check("<h2>Metadata</h2>" in raw.body and "carol@elsewhere.example" in raw.body
              and "\n  &quot;" in raw.body, "outbox raw view with indented metadata")

        os.symlink(wd.join("secret.txt"), os.path.join(outbox, "leak.eml"))
        os.makedirs(wd.join("data", "mailboxes", "example.test"), exist_ok=True)
        os.symlink(wd.path, wd.join("data", "mailboxes", "example.test", "evil"))
        for query, err in [
                ("kind=outbox&file=..%2F..%2Fsecret.txt", "invalid file"),
                ("kind=outbox&file=%2Fetc%2Fpasswd.eml", "invalid basename"),
                ("kind=outbox&file=leak.eml", "file outside the data directory"),
                ("kind=inbox&mb=evil%40example.test&file=secret.eml", None),
                ("kind=inbox&mb=..%2F..%40x&file=a.eml", "invalid mailbox path elements"),
                ("kind=inbox&mb=bob%40example.test&file=..%2F..%2F..%2Fsecret.eml",
                 "invalid file name"),
                ("kind=inbox&file=a.eml", "missing mb or file"),
                ("kind=other", "kind must be inbox or outbox")]:
            r = s.get("/dev/raw?" + query)
            check(r.status == 200 and "TOP SECRET" not in r.body, "leak via %s" % query)
            if err:
                check('class="flash err">%s</p>' % err in r.body, "%s: want %r:\n%s" % (
                    query, err, r.body[-600:]))
        wd.write("secret.eml", "TOP SECRET\n")
        r = s.get("/dev/raw?kind=inbox&mb=evil%40example.test&file=secret.eml")
        check("TOP SECRET" not in r.body and "file outside the data directory" in r.body,
              "a linked mailbox directory leaks:\n" + r.body[-600:])


if __name__ == "__main__":
    harness.run(scenario)
