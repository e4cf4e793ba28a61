"""The catcher's test API on the development console, with the development
configuration that make run ships (ports moved to free ones): a multipart
message with an attachment and an encoded subject, sent to a mailbox and to
an outside address, is one entry listing both; wait returns it as it comes
and answers 408 when nothing does; the raw source and the attachment come
back byte for byte; a release reaches a sink server only for the recipients
dev_release.allow names, the others refused with the reason, and a forged
release form is refused; asked for them, the message's facts add the
exchangers of its outside domain and why a missing spam filter gave no
verdict; a damaged index is rebuilt from the files at
start-up; deleting everything empties the list and the files."""
import json
import os
import socketserver
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SOURCE = os.environ.get("POSTERN_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
ATTACHMENT = bytes(range(256)) * 3
B64 = __import__("base64").encodebytes(ATTACHMENT).replace(b"\n", b"\r\n")
RAW = (b"From: =?UTF-8?Q?J=C3=B6rg?= <app@example.org>\r\n"
       b"To: postmaster@localhost, anyone@anywhere.example\r\n"
       b"Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgQmVybGlu?=\r\n"
       b"Message-ID: <catcher-73@example.org>\r\n"
       b"MIME-Version: 1.0\r\n"
       b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
       b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       b"Your code is zanzibar42.\r\n"
       b"--b1\r\nContent-Type: application/octet-stream; name=\"blob.bin\"\r\n"
       b"Content-Disposition: attachment; filename=\"blob.bin\"\r\n"
       b"Content-Transfer-Encoding: base64\r\n\r\n" + B64 +
       b"--b1--\r\n")
SUBJECT = "Grüße aus Berlin"


def call(http, path, method="GET"):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (http, path), method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def api(http, path, method="GET"):
    status, body, _ = call(http, path, method)
    return status, json.loads(body)


def q(text):
    return urllib.parse.quote(text)


def release(http, ident, rcpts):
    body = b"" if rcpts is None else json.dumps({"recipients": rcpts}).encode()
    req = urllib.request.Request(
        "http://127.0.0.1:%d/api/v1/messages/%d/release" % (http, ident), data=body,
        method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


class Sink(socketserver.StreamRequestHandler):
    """A plain SMTP server that accepts everything and records each
    transaction's envelope and data in the server's list."""

    def handle(self):
        w = self.wfile.write
        w(b"220 sink ESMTP\r\n")
        envelope = {"from": None, "rcpt": [], "data": b""}
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                w(b"250 sink\r\n")
            elif verb == b"MAIL":
                envelope = {"from": line.strip().decode(), "rcpt": [], "data": b""}
                w(b"250 ok\r\n")
            elif verb == b"RCPT":
                envelope["rcpt"].append(line.strip().decode())
                w(b"250 ok\r\n")
            elif verb == b"DATA":
                w(b"354 go\r\n")
                while True:
                    part = self.rfile.readline()
                    if not part or part == b".\r\n":
                        break
                    envelope["data"] += part
                self.server.got.append(envelope)
                w(b"250 queued\r\n")
            elif verb == b"QUIT":
                w(b"221 bye\r\n")
                return
            else:
                w(b"250 ok\r\n")


def scenario(wd):
    smtp, http = harness.free_port(), harness.free_port()
    with open(os.path.join(SOURCE, "dev", "catcher.yaml")) as f:
        text = f.read()
    text = text.replace("127.0.0.1:2525", "127.0.0.1:%d" % smtp)
    text = text.replace("127.0.0.1:8025", "127.0.0.1:%d" % http)
    sink = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Sink)
    sink.daemon_threads = True
    sink.got = []
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    text += ('dev_release:\n  address: "127.0.0.1:%d"\n  tls: may\n'
             '  allow:\n    - "*@anywhere.example"\n' % sink.server_address[1])
    # A spam filter that is not there: mail is still taken (on_error: accept)
    # and the catcher says why it has no verdict.
    text += 'spam_filter:\n  rspamd_url: "http://127.0.0.1:%d"\n' % harness.free_port()
    wd.write("server.yaml", text)
    try:
        run(wd, http, smtp, sink)
    finally:
        sink.shutdown()
        sink.server_close()


def run(wd, http, smtp, sink):
    with harness.serving(wd, None) as p:
        p.wait_event("admin_http_listen")
        harness.wait_port(http)
        harness.wait_port(smtp)

        status, body = api(http, "/api/v1/wait?timeout=300ms")
        check(status == 408 and "error" in body, "wait with nothing coming: %d %r" % (status, body))

        waited = {}

        def waiter():
            waited["reply"] = api(http, "/api/v1/wait?timeout=20s&query=" + q("subject:Grüße"))

        t = threading.Thread(target=waiter)
        t.start()
        # The long poll is under way before the mail is sent.
        harness.wait_for(lambda: len([e for e in p.events("http_request")
                                      if e.get("path") == "/api/v1/wait"]) >= 2,
                         "the long poll", timeout=10)
        harness.send_mail(smtp, "app@example.org", ["postmaster@localhost",
                                                     "anyone@anywhere.example"], RAW)
        t.join(25)
        status, entry = waited.get("reply", (0, {}))
        check(status == 200 and entry.get("subject") == SUBJECT, "wait: %d %r" % (status, entry))

        # Both copies are on disk: one entry lists both recipients.
        def both():
            s, e = api(http, "/api/v1/messages/%d" % entry["id"])
            return s == 200 and len(e["delivery"]) == 2
        harness.wait_for(both, "both copies indexed")
        status, page = api(http, "/api/v1/messages")
        check(status == 200 and page["total"] == 1, "one entry: %r" % page)
        m = page["messages"][0]
        check(m["from"] == "Jörg <app@example.org>", "from decoded: %r" % m["from"])
        check(sorted(m["inbox"]) == ["outbound", "postmaster@localhost"], "inboxes %r" % m)
        check(sorted(m["recipients"]) == ["anyone@anywhere.example", "postmaster@localhost"],
              "recipients %r" % m)
        check(m["attachments"] == 1 and m["size"] > len(ATTACHMENT), "counts %r" % m)

        for query, want in (("has:attachment", 1), ("zanzibar42", 1), ("from:app@", 1),
                            ("to:anyone@", 1), ("subject:nothing", 0), ("unrelated", 0)):
            status, page = api(http, "/api/v1/messages?query=" + q(query))
            check(status == 200 and page["total"] == want, "search %r: %r" % (query, page))
        check(api(http, "/api/v1/latest?query=" + q("to:nobody@"))[0] == 404, "latest: none")
        status, latest = api(http, "/api/v1/latest?query=" + q("to:anyone@anywhere.example"))
        check(status == 200 and latest["id"] == entry["id"], "latest %r" % latest)

        status, detail = api(http, "/api/v1/messages/%d" % entry["id"])
        check("zanzibar42" in detail["text"], "text %r" % detail["text"])
        check([x["filename"] for x in detail["parts"]] == ["blob.bin"], "parts %r" % detail)

        outbox = wd.join("data", "dev", "outbox")
        eml = [n for n in os.listdir(outbox) if n.endswith(".eml")]
        with open(os.path.join(outbox, eml[0]), "rb") as f:
            on_disk = f.read()
        status, raw, _ = call(http, "/api/v1/messages/%d/raw" % entry["id"])
        check(status == 200 and raw == on_disk, "raw is the outbound file byte for byte")
        status, blob, headers = call(http, "/api/v1/messages/%d/attachments/0" % entry["id"])
        check(status == 200 and blob == ATTACHMENT, "attachment byte for byte")
        check(headers.get("Content-Disposition", "").startswith("attachment;"),
              "downloaded as an attachment: %r" % headers.get("Content-Disposition"))
        check(call(http, "/api/v1/messages/%d/attachments/1" % entry["id"])[0] == 404,
              "no second attachment")

        # Release: the envelope's recipients by default, only the allowed one sent.
        # Only as JSON: a form or plain text from another page is refused.
        status, _, _ = call(http, "/api/v1/messages/%d/release" % entry["id"], method="POST")
        check(status == 415, "a release without JSON: %d" % status)
        check(not sink.got, "nothing released by it")
        status, body = release(http, entry["id"], None)
        check(status == 200 and body["sent"] == ["anyone@anywhere.example"],
              "release sent: %d %r" % (status, body))
        check(body["refused"] == [{"recipient": "postmaster@localhost",
                                   "reason": "not in dev_release.allow"}],
              "release refused: %r" % body)
        harness.wait_for(lambda: len(sink.got) == 1, "the release at the sink")
        got = sink.got[0]
        check(got["from"] == "MAIL FROM:<app@example.org>", "released from %r" % got["from"])
        check(got["rcpt"] == ["RCPT TO:<anyone@anywhere.example>"], "released to %r" % got["rcpt"])
        check(b"zanzibar42" in got["data"], "the message itself released")
        # Named recipients, none allowed: nothing is sent.
        status, body = release(http, entry["id"], ["boss@elsewhere.example"])
        check(status == 200 and body == {"sent": [], "refused": [{"recipient": "boss@elsewhere.example",
                                                "reason": "not in dev_release.allow"}]},
              "an outside recipient refused: %r" % body)
        status, _ = release(http, 999999, None)
        check(status == 404, "release of no message: %d" % status)
        req = urllib.request.Request("http://127.0.0.1:%d/catcher/%d/release" % (http, entry["id"]),
                                     data=b"csrf=forged", method="POST")
        try:
            urllib.request.urlopen(req, timeout=10)
            forged = 200
        except urllib.error.HTTPError as e:
            forged = e.code
        check(forged == 403, "a release form without the token: %d" % forged)
        check(len(sink.got) == 1, "nothing more reached the sink: %r" % sink.got)

        # The exchangers production would try: asked only on request, one per outside domain.
        check("exchangers" not in detail, "no look-up unless asked")
        status, routed = api(http, "/api/v1/messages/%d?lookup=1" % entry["id"])
        check(status == 200 and [x["domain"] for x in routed["exchangers"]] ==
              ["anywhere.example"], "exchangers %r" % routed.get("exchangers"))
        check("error" in routed.get("spam", {}), "no verdict from a missing filter: %r" % routed)

    # A damaged index is thrown away and built again from the files.
    db = wd.join("data", "dev", "catcher.db")
    for suffix in ("-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    with open(db, "wb") as f:
        f.write(b"not a database" * 512)
    with harness.serving(wd, None) as p:
        p.wait_event("admin_http_listen")
        harness.wait_port(http)

        def rebuilt():
            s, page = api(http, "/api/v1/messages")
            return s == 200 and page["total"] == 1 and page["messages"][0]["subject"] == SUBJECT
        harness.wait_for(rebuilt, "the index rebuilt from the files")

        # The page's delete form needs the console's token; a forged one is refused.
        req = urllib.request.Request("http://127.0.0.1:%d/catcher/delete" % http,
                                     data=b"csrf=forged", method="POST")
        try:
            urllib.request.urlopen(req, timeout=10)
            forged = 200
        except urllib.error.HTTPError as e:
            forged = e.code
        check(forged == 403, "a delete without the token: %d" % forged)
        check(api(http, "/api/v1/messages")[1]["total"] == 1, "nothing deleted by it")

        status, body = api(http, "/api/v1/messages", method="DELETE")
        check(status == 200 and body == {"deleted": 1}, "delete all: %d %r" % (status, body))
        status, page = api(http, "/api/v1/messages")
        check(page["total"] == 0, "empty after delete-all: %r" % page)
        check(not [n for n in os.listdir(outbox) if n.endswith(".eml")], "outbox files removed")
        check(not harness.mailbox_files(wd.join("data"), "postmaster@localhost"),
              "mailbox file removed")


if __name__ == "__main__":
    harness.run(scenario)
