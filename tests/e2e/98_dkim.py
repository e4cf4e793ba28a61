"""DKIM signing end to end, in a private network namespace, checked by
Debian's python3-dkim (dkimverify) against a loopback dnsmasq that serves
the keys' records: two keys (RSA and Ed25519) made through the control API
and applied; a message submitted with AUTH from a non-loopback address and
relayed carries both signatures and both verify; the same From: arriving
unauthenticated from that address leaves unsigned; from a loopback client
it is signed; a bounce notice (from MAILER-DAEMON@mx.local.test) is signed
as local.test and verifies. Then /v1/dns-check puts the published DKIM and
MX records beside the suggestions, and a missing and a different one."""
import http.client
import json
import os
import shutil
import smtplib
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from console_client import PASSWORD, PASSWORD_HASH  # noqa: E402
from harness import check  # noqa: E402

# A client address on this host that is not loopback: mail from it is
# "from the Internet" unless it logs in.
OUTSIDE = "192.0.2.10"

SERVER = """submission_listen: "0.0.0.0:%(submission)d"
submission_auth: true
bounce_notices: true
deliver_at_once: true
qmgr_scan_interval: 200ms"""
REST = harness.TLS_FILES + """domains:
  - name: local.test
    local_delivery: true
mailboxes:
  - address: alice@local.test
    local_inbox: true
    password_hash: "%(hash)s"
  - address: fwd@local.test
    forward_to:
      - carol@remote.test
  - address: gone@local.test
    forward_to:
      - nobody@strict.test
"""


def api(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=json.dumps(body) if body is not None else None)
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


def message(subject, sender="Alice <alice@local.test>"):
    return ("From: %s\r\nTo: Carol <carol@remote.test>\r\nSubject: %s\r\n"
            "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <%s@local.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n"
            "Grüße aus Köln.  Two  blanks,\ta tab, and a line ending in blanks   \r\n"
            ".a line that starts with a dot\r\n\r\n\r\n" % (sender, subject, subject)).encode()


def received(peer, subject):
    """The message as the exchanger got it (unstuffed), once it is there."""
    def find():
        for s in peer.sessions:
            data = s["data"]
            if data.endswith(b"\r\n.\r\n") and ("Subject: %s" % subject).encode() in data:
                return data[:-3].replace(b"\r\n..", b"\r\n.")
        return None
    return harness.wait_for(find, "%r at the exchanger" % subject)


def dkimverify(data, index):
    out = subprocess.run(["dkimverify", "--index", str(index)], input=data, capture_output=True,
                         timeout=60)
    return out.returncode == 0 and b"signature ok" in out.stdout, out.stdout + out.stderr


def signature_tags(data, index):
    """The tags of the index-th DKIM-Signature field."""
    head = data.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace").replace("\r\n\t", " ")
    fields = [f for f in head.replace("\r\n ", " ").split("\r\n")
              if f.lower().startswith("dkim-signature:")]
    tags = {}
    for part in fields[index].split(":", 1)[1].split(";"):
        k, _, v = part.strip().partition("=")
        tags[k] = v.replace(" ", "")
    return tags


def submit(port, raw):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with smtplib.SMTP(OUTSIDE, port, timeout=30, source_address=(OUTSIDE, 0)) as s:
        s.ehlo("laptop.test")
        s.starttls(context=ctx)
        s.ehlo("laptop.test")
        s.login("alice@local.test", PASSWORD)
        s.sendmail("alice@local.test", ["carol@remote.test"], raw)


def scenario(wd):
    subprocess.check_call(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"])
    harness.make_cert_pair(wd.path, "mx.local.test")
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "api": harness.free_port(), "dir": wd.path, "hash": PASSWORD_HASH}
    text = harness.config(ports["mta"], SERVER % ports, REST % ports, hostname="mx.local.test",
                          listen="0.0.0.0:%d" % ports["mta"])
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}
    with mxlab.Lab(wd.path) as lab, \
            harness.serving(wd, text, port=ports["mta"], env=env) as p:
        harness.wait_port(ports["api"])
        # The keys: made by the server, applied, their records published.
        status, made = api(ports["api"], "POST", "/v1/domains/local.test/dkim", {"selector": "r1"})
        check(status == 201, "rsa key: %d %s" % (status, made))
        status, made_ed = api(ports["api"], "POST", "/v1/domains/local.test/dkim",
                              {"selector": "e1", "algorithm": "ed25519"})
        check(status == 201, "ed25519 key: %d %s" % (status, made_ed))
        rsa, ed = json.loads(made), json.loads(made_ed)
        check(len(rsa["strings"]) == 2 and max(map(len, rsa["strings"])) == 255,
              "an RSA-2048 record is two strings %r" % rsa["strings"])
        check("PRIVATE" not in made + made_ed + open(wd.join("server.yaml")).read(),
              "a private key left its file")
        status, _ = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d" % status)
        p.wait_event("engine_reload_ok")

        lab.dns(mx=[("remote.test", "mx.remote.test", 10), ("strict.test", "mx.strict.test", 10),
                    ("local.test", "mx.local.test", 10)],
                hosts=[("mx.remote.test", "127.0.0.71"), ("mx.strict.test", "127.0.0.72"),
                       ("mx.local.test", OUTSIDE)],
                extra=["--txt-record=%s,%s" % (rsa["name"], ",".join(rsa["strings"])),
                       "--txt-record=%s,%s" % (ed["name"], ",".join(ed["strings"])),
                       "--txt-record=local.test,v=spf1 a -all"])
        remote = lab.peer("127.0.0.71")
        lab.peer("127.0.0.72", replies={"RCPT": ["550 5.1.1 no such user here"] * 10})

        # 1. Submitted with AUTH from outside: both signatures verify.
        submit(ports["submission"], message("submitted"))
        data = received(remote, "submitted")
        check(data.startswith(b"DKIM-Signature: v=1; a=rsa-sha256;"), "top %r" % data[:200])
        for index, alg in ((0, "rsa-sha256"), (1, "ed25519-sha256")):
            tags = signature_tags(data, index)
            check(tags["a"] == alg and tags["d"] == "local.test" and tags["c"] == "relaxed/relaxed",
                  "signature %d: %r" % (index, tags))
            check(tags["h"].lower().split(":").count("from") == 2 and "l" not in tags,
                  "h= and l= of %r" % tags)
            ok, out = dkimverify(data, index)
            check(ok, "dkimverify --index %d: %r" % (index, out))
        ev = p.wait_event("dkim_signed")
        check(ev["domain"] == "local.test" and ev["selectors"] == "r1,e1", "event %r" % ev)

        # 2. The same author, unauthenticated from outside: unsigned.
        qid = send_from_outside(ports["mta"], "alice@local.test", ["fwd@local.test"],
                                message("from-outside"))
        data = received(remote, "from-outside")
        check(b"DKIM-Signature" not in data, "an unauthenticated message was signed: %r"
              % data[:300])
        check(not p.events("dkim_signed") or
              all(not e["note"].startswith(qid) for e in p.events("dkim_signed")),
              "signed event for %s" % qid)

        # 3. From a loopback client (a program on this host): signed.
        harness.send_mail(ports["mta"], "alice@local.test", ["fwd@local.test"],
                          message("from-loopback"))
        data = received(remote, "from-loopback")
        ok, out = dkimverify(data, 0)
        check(ok, "loopback message: %r" % out)

        # 4. A bounce notice from this server: signed as the host name's domain.
        send_from_outside(ports["mta"], "bob@remote.test", ["gone@local.test"],
                          message("bounced", sender="Bob <bob@remote.test>"))
        def notice():
            for s in remote.sessions:
                if s["data"].endswith(b"\r\n.\r\n") and b"MAILER-DAEMON@mx.local.test" in s["data"]:
                    return s["data"][:-3].replace(b"\r\n..", b"\r\n.")
            return None
        data = harness.wait_for(notice, "the bounce notice at bob's exchanger")
        check(signature_tags(data, 0)["d"] == "local.test", "notice signature %r"
              % signature_tags(data, 0))
        for index in (0, 1):
            ok, out = dkimverify(data, index)
            check(ok, "notice dkimverify --index %d: %r" % (index, out))

        # 5. The DNS check: the keys and the MX published, SPF different,
        # DMARC missing.
        status, body = api(ports["api"], "GET", "/v1/dns-check")
        check(status == 200, "dns-check: %d %s" % (status, body))
        verdicts = {(r["Kind"], r["Name"]): r for r in json.loads(body)["records"]}
        want = {("TXT", "r1._domainkey.local.test"): "published",
                ("TXT", "e1._domainkey.local.test"): "published",
                ("MX", "local.test"): "published",
                ("TXT", "local.test"): "different",
                ("TXT", "_dmarc.local.test"): "missing",
                ("note", "mx.local.test"): "published",
                ("PTR", "(at your VPS provider)"): "published"}
        for key, verdict in want.items():
            check(verdicts[key]["Verdict"] == verdict, "%r: %r" % (key, verdicts[key]))
        check(verdicts[("TXT", "local.test")]["Live"] == ["v=spf1 a -all"],
              "live SPF %r" % verdicts[("TXT", "local.test")])
        check("p=quarantine" in verdicts[("TXT", "_dmarc.local.test")]["Value"],
              "DMARC hint %r" % verdicts[("TXT", "_dmarc.local.test")])


def send_from_outside(port, mail_from, rcpts, raw):
    """Plain SMTP on port 25's listener from the non-loopback address."""
    with smtplib.SMTP(OUTSIDE, port, timeout=30, source_address=(OUTSIDE, 0)) as s:
        s.ehlo("outside.test")
        return harness.send_mail(port, mail_from, rcpts, raw, smtp=s)


def main():
    for tool in ("dnsmasq", "dkimverify"):
        if not shutil.which(tool):
            harness.skip(tool + " not installed (scripts/deps.sh)")
    harness.run(scenario, netns="required")


if __name__ == "__main__":
    main()
