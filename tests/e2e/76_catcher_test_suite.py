"""The catcher as an application's test suite uses it (the README's Python
example): note what is there, let the application send mail, wait for the
latest message to alice@example.test, read its text and the link in it.
A message that arrived before the wait is found through since; without
since the wait only answers for mail that comes after it began."""
import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SOURCE = os.environ.get("POSTERN_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))


def welcome(token):
    return ("From: shop@app.example\r\nTo: alice@example.test\r\nSubject: Welcome\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Hi Alice, confirm at https://app.example/confirm/%s today.\r\n" % token).encode()


def scenario(wd):
    smtp, http = harness.free_port(), harness.free_port()
    with open(os.path.join(SOURCE, "dev", "catcher.yaml")) as f:
        text = f.read()
    text = text.replace("127.0.0.1:2525", "127.0.0.1:%d" % smtp)
    text = text.replace("127.0.0.1:8025", "127.0.0.1:%d" % http)
    catcher = "http://127.0.0.1:%d/api/v1" % http

    def get(path):
        with urllib.request.urlopen(catcher + path, timeout=30) as r:
            return json.load(r)

    with harness.serving(wd, text) as p:
        p.wait_event("admin_http_listen")
        harness.wait_port(http)
        harness.wait_port(smtp)
        q = urllib.parse.quote("to:alice@example.test")

        for token in ("first-7f3a", "second-91bc"):
            since = get("/messages?limit=1")["messages"][:1]
            since = since[0]["id"] if since else 0
            # The application sends, and the mail may well be indexed before
            # the suite asks: since still finds it.
            harness.send_mail(smtp, "shop@app.example", ["alice@example.test"], welcome(token))
            msg = get("/wait?query=%s&timeout=10s&since=%d" % (q, since))
            body = get("/messages/%d" % msg["id"])["text"]
            link = re.search(r"https?://\S+", body).group(0)
            check(link == "https://app.example/confirm/" + token, "link %r" % link)
            check(get("/latest?query=" + q)["id"] == msg["id"], "latest is this one")

        # Without since, mail already there does not count.
        try:
            urllib.request.urlopen(catcher + "/wait?timeout=500ms&query=" + q, timeout=10)
            status = 200
        except urllib.error.HTTPError as e:
            status = e.code
        check(status == 408, "wait without since on old mail: %d" % status)


if __name__ == "__main__":
    harness.run(scenario)
