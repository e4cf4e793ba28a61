"""Certificates from files, replaced while postern runs: with
reload_on_change the new pair reaches STARTTLS and the implicit-TLS
listener at the next handshake; a key that does not belong to the
certificate is refused, the old pair stays in service and both failures are
logged. After a reload of the running configuration (a new certificate
manager), a changed pair still reaches both listeners. With unified_log the
certificate manager's lines are JSON on standard output."""
import http.client
import json
import os
import smtplib
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """smtps_listen: "127.0.0.1:%(smtps)d"
qmgr_scan_interval: 1h"""
TLS = """tls:
  enabled: true
  cert_file: %(dir)s/cert.pem
  key_file: %(dir)s/key.pem
  reload_on_change: true
  reload_poll_interval: 100ms
"""


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def common_name(der):
    """The CN of a DER certificate, through the openssl tool."""
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject",
                          "-nameopt", "multiline"], input=der, capture_output=True, check=True)
    for line in out.stdout.decode().splitlines():
        if "commonName" in line:
            return line.split("=", 1)[1].strip()
    return ""


def starttls_cn(port):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("c.test")
    s.starttls(context=client_context())
    cn = common_name(s.sock.getpeercert(binary_form=True))
    s.quit()
    return cn


def smtps_cn(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as plain:
        with client_context().wrap_socket(plain) as s:
            return common_name(s.getpeercert(binary_form=True))


def install(wd, cn, offset, key_from=None):
    """A new pair made in a side folder, moved into place with its times set
    offset seconds from now; key_from takes the key of another pair."""
    side = wd.join("next-" + cn)
    os.makedirs(side, exist_ok=True)
    harness.make_cert_pair(side, cn=cn)
    key = os.path.join(key_from or side, "key.pem")
    when = time.time() + offset
    for src, dst in ((os.path.join(side, "cert.pem"), "cert.pem"), (key, "key.pem")):
        staged = wd.join(dst + ".staged")
        with open(src, "rb") as f, open(staged, "wb") as out:
            out.write(f.read())
        os.utime(staged, (when, when))
        os.rename(staged, wd.join(dst))


TOKEN = "hot-reload-token"


def apply_runtime(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/v1/runtime/apply", headers={"Authorization": "Bearer " + TOKEN})
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, body


def scenario(wd):
    install(wd, "old.example.test", -100)
    ports = {"mta": harness.free_port(), "smtps": harness.free_port(), "dir": wd.path}
    api = harness.free_port()
    text = harness.config(ports["mta"], SERVER % ports, (TLS % ports) + harness.LOCAL_DOMAIN)
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % api,
           "MAILCONTROL_TOKEN": TOKEN}
    with harness.serving(wd, text, env=env) as p:
        p.wait_event("smtpd_listening", where=lambda e: e["role"] == "smtps")
        check(starttls_cn(ports["mta"]) == "old.example.test", "starttls before")
        check(smtps_cn(ports["smtps"]) == "old.example.test", "smtps before")

        install(wd, "new.example.test", 10)
        harness.wait_for(lambda: starttls_cn(ports["mta"]) == "new.example.test",
                         "the new certificate on STARTTLS")
        harness.wait_for(lambda: smtps_cn(ports["smtps"]) == "new.example.test",
                         "the new certificate on the implicit-TLS listener")
        check("cert_reload_ok" in p.stderr(), "no cert_reload_ok line")

        # A certificate with somebody else's key: refused, old pair kept.
        install(wd, "third.example.test", 20, key_from=wd.join("next-old.example.test"))
        harness.wait_for(lambda: "cert_hot_reload_failed" in p.stderr(), "the failed reload")
        err = p.stderr()
        check(err.index("cert_reload_failed") < err.index("cert_hot_reload_failed"),
              "cert_reload_failed must come first:\n" + err)
        check(starttls_cn(ports["mta"]) == "new.example.test", "starttls after a bad pair")
        check(smtps_cn(ports["smtps"]) == "new.example.test", "smtps after a bad pair")

        # A reload stops the manager the listeners started with; what
        # changes on disk afterwards must still reach both of them.
        install(wd, "new.example.test", 30)  # a valid pair again, for the reload
        harness.wait_port(api)
        status, body = apply_runtime(api)
        check(status == 202, "runtime apply: %d %r" % (status, body))
        p.wait_event("engine_reload_ok")
        install(wd, "fourth.example.test", 40)
        harness.wait_for(lambda: starttls_cn(ports["mta"]) == "fourth.example.test",
                         "a pair changed after a reload, on STARTTLS")
        harness.wait_for(lambda: smtps_cn(ports["smtps"]) == "fourth.example.test",
                         "a pair changed after a reload, on the implicit-TLS listener")

    unified_log(wd)


def unified_log(wd):
    """With server.unified_log the certificate manager's lines are JSON on
    standard output like every other line, from the very first (those of
    the first load of the file included), and standard error stays empty.
    The folder of the first run is reused: its server is gone."""
    install(wd, "unified.example.test", -100)
    ports = {"mta": harness.free_port(), "smtps": harness.free_port(), "dir": wd.path}
    text = harness.config(ports["mta"], (SERVER % ports) + "\nunified_log: true",
                          (TLS % ports) + harness.LOCAL_DOMAIN)
    with harness.serving(wd, text) as p:
        p.wait_event("smtpd_listening", where=lambda e: e["role"] == "smtps")
        install(wd, "unified-next.example.test", 10)
        p.wait_event("cert_reload_ok", timeout=30.0, where=lambda e: e["level"] == "INFO")
        check("cert_reload_ok" not in p.stderr(), "a text line on stderr:\n" + p.stderr())
    check(p.stderr() == "", "lines on stderr:\n" + p.stderr())
    with open(p.out_path) as f:
        for line in f:
            try:
                ok = isinstance(json.loads(line), dict)
            except ValueError:
                ok = False
            check(ok, "a line that is not a JSON object on stdout: %r" % line)


if __name__ == "__main__":
    harness.run(scenario)
