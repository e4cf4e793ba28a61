"""The control API of the real binary through curl and http.client: every
route with its guard, token forms, domain and mailbox upserts that create
and then update, the error statuses with their texts, bad bodies, path
tricks, oversized and endless bodies and a slow client refused without a
change to the file, and an apply after which a new SMTP connection knows a
new mailbox while one opened before keeps the old routing. The switches come
from the real environment and a .env file that must not override it."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

TOKEN = "s3cret-token"

REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: alice@example.test
    local_inbox: true
aliases:
  - address: postmaster@example.test
    destinations: [alice@example.test]
"""


class API:
    def __init__(self, port, config_path):
        self.port = port
        self.config_path = config_path

    def call(self, method, path, body=None, auth="Bearer " + TOKEN, headers=None):
        """(status, headers, body text) of one request over its own connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        hdrs = dict(headers or {})
        if auth is not None:
            hdrs["Authorization"] = auth
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read().decode("utf-8", "replace")
        conn.close()
        return resp.status, resp, data

    def curl(self, *args):
        """(status, body) of curl against the API; the path is sent as given."""
        out = subprocess.run(
            ["curl", "-sS", "--path-as-is", "-o", "-", "-w", "\n%{http_code}"] + list(args),
            capture_output=True, timeout=30)
        check(out.returncode == 0, "curl %r failed: %s" % (args, out.stderr.decode()))
        body, code = out.stdout.decode().rsplit("\n", 1)
        return int(code), body

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def file(self):
        with open(self.config_path) as f:
            return f.read()


def expect(api, method, path, status, text=None, body=None, auth="Bearer " + TOKEN, starts=None):
    got, resp, data = api.call(method, path, body=body, auth=auth)
    check(got == status, "%s %s: status %d, want %d (%r)" % (method, path, got, status, data))
    if text is not None:
        check(data == text, "%s %s: body %r, want %r" % (method, path, data, text))
    if starts is not None:
        check(data.startswith(starts), "%s %s: body %r, want start %r" % (method, path, data, starts))
    return resp, data


def health_and_tokens(api):
    status, body = api.curl(api.url("/healthz"))
    check(status == 200 and body == '{"status":"ok"}\n', "healthz: %d %r" % (status, body))
    resp, _ = expect(api, "GET", "/healthz", 200, auth=None)
    check(resp.getheader("Content-Type") == "application/json", "healthz content type")

    rows = [
        (None, 401), ("Bearer " + TOKEN, 200), ("Bearer " + TOKEN + "   ", 200), (TOKEN, 200),
        ("bearer " + TOKEN, 401), ("Token " + TOKEN, 401), ("Bearer from-dotenv", 401),
        ("Bearer " + TOKEN[:-1], 401), ("Basic czNjcmV0LXRva2Vu", 401),
    ]
    for auth, want in rows:
        expect(api, "GET", "/v1/status", want, auth=auth,
               text="unauthorized\n" if want == 401 else None)
    status, body = api.curl("-H", "Authorization: Bearer " + TOKEN, api.url("/v1/status"))
    check(status == 200, "curl status: %d %r" % (status, body))
    resp, _ = expect(api, "GET", "/v1/status", 401, auth=None)
    check(resp.getheader("Content-Type").startswith("text/plain"), "error content type")


def status_and_hints(api):
    resp, data = expect(api, "GET", "/v1/status", 200)
    check(data.endswith("}\n") and "\n" not in data[:-1], "compact body: %r" % data)
    check(data.startswith('{"status":{"ConfigPath":'), "member order: %r" % data)
    check(data.index('"hostname"') < data.index('"localDomains"') < data.index('"dnsHints"'),
          "member order: %r" % data)
    doc = json.loads(data)
    check(doc["status"] == {"ConfigPath": "server.yaml", "DomainCount": 1, "MailboxCount": 1,
                            "AliasCount": 1, "LastPersisted": "0001-01-01T00:00:00Z"},
          "status record: %r" % doc["status"])
    check(doc["hostname"] == "mx.example.test" and doc["localDomains"] == ["example.test"],
          "status names: %r" % doc)
    check([r["Kind"] for r in doc["dnsHints"]] == ["note", "MX", "TXT", "TXT", "PTR"],
          "status hints: %r" % doc["dnsHints"])

    status, body = api.curl("-H", "Authorization: Bearer " + TOKEN, api.url("/v1/dns-hints"))
    check(status == 200, "dns-hints: %d %r" % (status, body))
    hints = json.loads(body)
    check(list(hints) == ["hostname", "records"] and hints["hostname"] == "mx.example.test",
          "dns-hints keys: %r" % body)
    check(hints["records"][1] == {"Kind": "MX", "Name": "example.test", "Value": "10 mx.example.test.",
                                  "Purpose": "Tells the Internet where to deliver mail for @example.test."},
          "MX hint: %r" % hints["records"][1])


def domains(api):
    expect(api, "GET", "/v1/domains/new.test", 405, text="method not allowed\n")
    status, body = api.curl("-X", "PUT", "-H", "Authorization: Bearer " + TOKEN,
                            api.url("/v1/domains/New.Test"))
    check(status == 200 and body == '{"domain":"New.Test","localDelivery":true,"ok":true}\n',
          "create domain: %d %r" % (status, body))
    check("- name: New.Test\n    local_delivery: true\n" in api.file(), "domain in file")
    # Same name in other case: an update, not a conflict; the stored name stays.
    expect(api, "PUT", "/v1/domains/new.test", 200, body='{"LocalDelivery": false}',
           text='{"domain":"new.test","localDelivery":false,"ok":true}\n')
    check("- name: New.Test\n    local_delivery: false\n" in api.file(), "domain updated in file")
    expect(api, "PUT", "/v1/domains/", 400, text="domain name is required\n")
    resp, _ = expect(api, "PUT", "/v1/domains", 301)
    check(resp.getheader("Location").endswith("/v1/domains/"), "redirect: %r" % resp.getheaders())


def mailboxes(api):
    mb = "/v1/mailboxes/bob@example.test"
    expect(api, "PUT", mb, 400, starts="invalid JSON body")
    expect(api, "PUT", mb, 400, body='{"deliveryMode":"forward"}',
           text="mailbox needs local_inbox and/or forward_to\n")
    expect(api, "PUT", mb, 200, body='{"keepLocalCopy":true}',
           text='{"mailbox":"bob@example.test","ok":true}\n')
    check("- address: bob@example.test\n    local_inbox: true\n    forward_to: []\n"
          "    keep_local_copy: true\n" in api.file(), "mailbox in file:\n" + api.file())
    expect(api, "PUT", mb, 200, body='{"deliveryMode":"local_inbox","forwardTo":["x@far.test"]}')
    check("- address: bob@example.test\n    local_inbox: true\n    forward_to:\n"
          "      - x@far.test\n    keep_local_copy: false\n" in api.file(), "mailbox updated")
    expect(api, "PUT", mb, 400, body='{"deliveryMode":"forward"}',
           text="mailbox needs local_inbox and/or forward_to\n")
    expect(api, "PUT", "/v1/mailboxes/carol@unknown.test", 400, body='{"localInbox":true}',
           text='domain is not listed under domains: "unknown.test" for address carol@unknown.test\n')
    expect(api, "PUT", "/v1/mailboxes/a@b@example.test", 400, body='{"localInbox":true}',
           text="invalid email address: a@b@example.test\n")
    expect(api, "PUT", "/v1/mailboxes/postmaster@example.test", 500, body='{"localInbox":true}',
           text="address is both mailbox and alias: postmaster@example.test\n")
    expect(api, "PUT", "/v1/runtime/apply", 405, text="method not allowed\n")
    expect(api, "GET", "/v1/nope", 404, text="404 page not found\n")
    expect(api, "GET", "/v1/status/extra", 404, text="404 page not found\n")


def bad_input_changes_nothing(api):
    before = api.file()
    mb = "/v1/mailboxes/eve@example.test"
    for body in ['{"localInbox":', "{'localInbox': true}", '{"localInbox":"yes"}',
                 '{"forwardTo":"x@far.test"}', '[true]', "\x00\xff"]:
        expect(api, "PUT", mb, 400, body=body.encode("latin-1"), starts="invalid JSON body")
    for body in ["not json", '{"localDelivery":"false"}', '{localDelivery: false}']:
        expect(api, "PUT", "/v1/domains/eve.test", 400, body=body, starts="invalid JSON body")
    # Path tricks: cleaned and redirected, or refused; an encoded slash
    # never becomes part of a name.
    resp, _ = expect(api, "PUT", "/v1/domains/../status", 301)
    check(resp.getheader("Location").endswith("/v1/status"), "cleaned: %r" % resp.getheaders())
    expect(api, "PUT", "/v1/mailboxes/a%2Fb@example.test", 400, body='{"localInbox":true}',
           text='"/" is not allowed in a mailbox address\n')
    expect(api, "PUT", "/v1/domains/x%2F..%2F..%2Fetc", 400,
           text='"/" is not allowed in a domain name\n')
    got, _, _ = api.call("PUT", "/v1/domains/" + "a" * 70000 + ".test")
    check(400 <= got < 500, "very long path: %d" % got)
    # Bodies beyond the limit: declared, sent whole, or sent without end.
    try:
        expect(api, "PUT", mb, 413, body=b"{" + b" " * (2 << 20) + b"}")
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused and closed before the client had sent it all: also a refusal
    for header in (b"Content-Length: 104857600\r\n", b"Transfer-Encoding: chunked\r\n"):
        check(endless_body_refused(api.port, header), "endless body not refused (%r)" % header)
    check(api.file() == before, "bad input changed the file:\n" + api.file())


def endless_body_refused(port, header):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"PUT /v1/domains/big.test HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
              TOKEN.encode() + b"\r\n" + header + b"\r\n")
    chunk = (b"4000\r\n" + b"x" * 0x4000 + b"\r\n") if b"chunked" in header else b"x" * 0x4000
    reply = b""
    try:
        for _ in range(64 * 16):  # up to 16 MiB
            s.sendall(chunk)
    except OSError:
        pass  # the server stopped reading: fine, its reply is waiting
    try:
        while b"\r\n" not in reply:
            data = s.recv(4096)
            if not data:
                break
            reply += data
    except OSError:
        pass
    s.close()
    return reply.startswith(b"HTTP/1.1 413")


def slow_client_is_cut(api):
    s = socket.create_connection(("127.0.0.1", api.port), timeout=30)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    start = time.time()
    expect(api, "GET", "/healthz", 200, auth=None)  # others are served meanwhile
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    waited = time.time() - start
    s.close()
    check(waited < 25, "a client that never finishes its header held on for %.0fs" % waited)


def smtp_rcpt(conn, rcpt):
    conn.cmd("RSET")
    check(conn.cmd("MAIL FROM:<sender@far.test>")[0].startswith("250"), "MAIL")
    return conn.cmd("RCPT TO:<%s>" % rcpt)[0]


def apply_moves_new_connections_only(api, smtp_port):
    before = harness.SMTPTranscript("127.0.0.1", smtp_port)
    before.reply()
    before.cmd("EHLO client.test")
    expect(api, "PUT", "/v1/mailboxes/dave@example.test", 200, body='{"localInbox":true}')
    pending = harness.SMTPTranscript("127.0.0.1", smtp_port)
    pending.reply()
    pending.cmd("EHLO client.test")
    check(smtp_rcpt(pending, "dave@example.test").startswith("550"),
          "routing changed before the apply")
    pending.close()

    expect(api, "GET", "/v1/runtime/apply", 405, text="method not allowed\n")
    status, body = api.curl("-X", "POST", "-H", "Authorization: Bearer " + TOKEN,
                            api.url("/v1/runtime/apply"))
    check(status == 202 and body == '{"ok":true}\n', "apply: %d %r" % (status, body))

    after = harness.SMTPTranscript("127.0.0.1", smtp_port)
    after.reply()
    after.cmd("EHLO client.test")
    check(smtp_rcpt(after, "dave@example.test").startswith("250"), "new connection, old routing")
    check(smtp_rcpt(before, "dave@example.test").startswith("550"),
          "a connection opened before the apply changed its routing")
    after.close()
    before.close()

    doc = json.loads(expect(api, "GET", "/v1/status", 200)[1])
    check(doc["status"]["MailboxCount"] == 3 and doc["status"]["DomainCount"] == 2,
          "counts: %r" % doc["status"])
    check(doc["status"]["LastPersisted"].endswith("Z") and
          not doc["status"]["LastPersisted"].startswith("0001"), "persisted: %r" % doc["status"])
    check(doc["localDomains"] == ["example.test"], "local domains: %r" % doc["localDomains"])


def scenario(wd):
    smtp, port = harness.free_port(), harness.free_port()
    # The .env file switches the API on but cannot replace the real token.
    wd.write(".env", "MAILCONTROL_ENABLED=true\nMAILCONTROL_TOKEN=from-dotenv\n")
    env = {"MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % port, "MAILCONTROL_TOKEN": TOKEN}
    with harness.serving(wd, harness.config(smtp, rest=REST), env=env) as p:
        ev = p.wait_event("control_api_listen")
        check(ev["level"] == "INFO" and ev["addr"] == "127.0.0.1:%d" % port, "listen: %r" % ev)
        p.wait_event("smtpd_listening")
        harness.wait_port(port)
        api = API(port, wd.join("server.yaml"))
        health_and_tokens(api)
        status_and_hints(api)
        domains(api)
        mailboxes(api)
        bad_input_changes_nothing(api)
        slow_client_is_cut(api)
        apply_moves_new_connections_only(api, smtp)
    check(not p.events("control_api_error"), "control_api_error logged")


def main():
    if not shutil.which("curl"):
        harness.skip("curl is not installed")
    harness.run(scenario, netns="if-possible")


if __name__ == "__main__":
    main()
