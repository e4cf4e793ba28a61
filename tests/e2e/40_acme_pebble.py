"""ACME end to end against a real test authority (pebble), in a private
network namespace: postern in letsencrypt mode obtains a certificate
through a real http-01 validation on its own challenge listener, serves it
on STARTTLS and on the implicit-TLS listener to clients that trust only
pebble's root, keeps it in cert_store with private modes, and serves it
again after a restart without a new order. Also the challenge listener's
replies to other requests, and a domain list of blanks refused at start.
pebble's own HTTPS uses a CA made here, which postern trusts through
POSTERN_ACME_EXTRA_ROOT; pebble-challtestsrv answers its DNS."""
import http.client
import json
import os
import shutil
import smtplib
import socket
import ssl
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

MTA, SMTPS, CHALLENGE = 2525, 4465, 5002
DIRECTORY = "https://127.0.0.1:14000/dir"
HOST = "mx.example.test"

SERVER = """smtps_listen: "127.0.0.1:%d"
qmgr_scan_interval: 1h""" % SMTPS
TLS = """tls:
  enabled: true
  mode: letsencrypt
  email: hostmaster@example.test
  directory_url: %(directory)s
  cert_store: ./acme
  domains: [%(domains)s]
  acme_http_listen: "127.0.0.1:%(challenge)d"
"""


def settings(domains):
    """The configuration with tls.domains written as given."""
    tls = TLS % {"directory": DIRECTORY, "domains": domains, "challenge": CHALLENGE}
    return harness.config(MTA, SERVER, tls + harness.ONE_MAILBOX)


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_pebble_ca(wd):
    """A CA for pebble's own HTTPS listener and a server certificate from it."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", wd.join("ca.key"), "-out", wd.join("ca.pem"), "-subj", "/CN=pebble test CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", wd.join("pebble.key"), "-out", wd.join("pebble.csr"),
            "-subj", "/CN=localhost")
    wd.write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", wd.join("pebble.csr"), "-CA", wd.join("ca.pem"),
            "-CAkey", wd.join("ca.key"), "-CAcreateserial", "-out", wd.join("pebble.pem"),
            "-days", "2", "-extfile", wd.join("ext.cnf"))


class Lab:
    """pebble-challtestsrv (DNS: every name is 127.0.0.1) and pebble, whose
    http-01 validations go to postern's challenge listener."""

    def __init__(self, wd):
        self.procs = []
        self.wd = wd
        make_pebble_ca(wd)
        wd.write("pebble.json", json.dumps({"pebble": {
            "listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
            "certificate": wd.join("pebble.pem"), "privateKey": wd.join("pebble.key"),
            "httpPort": CHALLENGE, "tlsPort": 5001, "ocspResponderURL": "",
            "externalAccountBindingRequired": False}}))
        self.start(["pebble-challtestsrv", "-dns01", "127.0.0.1:8053", "-http01", "",
                    "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:8055",
                    "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""], "challtestsrv.log")
        # No random sleep before validating; a fifth of good nonces refused,
        # so the client's badNonce retry is exercised.
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="20")
        self.start(["pebble", "-config", wd.join("pebble.json"), "-dnsserver", "127.0.0.1:8053"],
                   "pebble.log", env)
        harness.wait_port(14000)
        harness.wait_port(15000)
        self.ctx = ssl.create_default_context(cafile=wd.join("ca.pem"))

    def start(self, argv, log, env=None):
        out = open(self.wd.join(log), "wb")
        self.procs.append(subprocess.Popen(argv, cwd=self.wd.path, stdout=out,
                                           stderr=subprocess.STDOUT, env=env))

    def root(self):
        """pebble's issuing root, from its management interface."""
        conn = http.client.HTTPSConnection("127.0.0.1", 15000, context=self.ctx, timeout=10)
        conn.request("GET", "/roots/0")
        body = conn.getresponse().read().decode()
        path = self.wd.join("pebble-root.pem")
        with open(path, "w") as f:
            f.write(body)
        return path

    def new_orders(self):
        """Orders pebble has been asked for, from its request log."""
        with open(self.wd.join("pebble.log"), errors="replace") as f:
            return sum(1 for line in f if "POST /order-plz" in line)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def peer_cert(sock):
    return ssl.DER_cert_to_PEM_cert(sock.getpeercert(binary_form=True))


def starttls(root, sni):
    """STARTTLS with a client that trusts only pebble's root; returns the
    certificate it was shown. sni=None sends no server name."""
    ctx = ssl.create_default_context(cafile=root)
    if sni is None:
        ctx.check_hostname = False
    s = smtplib.SMTP("127.0.0.1", MTA, timeout=30)
    s.ehlo("client.test")
    check(s.has_extn("starttls"), "STARTTLS not offered")
    s._host = sni  # the name sent, if any (smtplib connected to an address)
    code, _ = s.starttls(context=ctx)
    check(code == 220, "STARTTLS %d" % code)
    cert = s.sock.getpeercert()
    pem = peer_cert(s.sock)
    s.ehlo("client.test")
    s.quit()
    names = [v for k, v in cert.get("subjectAltName", ()) if k == "DNS"]
    check(names == [HOST], "certificate names %r" % names)
    return pem


def smtps(root):
    ctx = ssl.create_default_context(cafile=root)
    with socket.create_connection(("127.0.0.1", SMTPS), timeout=30) as plain:
        with ctx.wrap_socket(plain, server_hostname=HOST) as s:
            pem = peer_cert(s)
            banner = s.recv(512)
    check(banner.startswith(b"220 "), "smtps banner %r" % banner)
    return pem


def challenge_listener():
    """Anything but a challenge is sent to HTTPS."""
    conn = http.client.HTTPConnection("127.0.0.1", CHALLENGE, timeout=10)
    conn.request("GET", "/inbox?page=2", headers={"Host": HOST + ":%d" % CHALLENGE})
    r = conn.getresponse()
    r.read()
    check(r.status == 302 and r.getheader("Location") == "https://%s/inbox?page=2" % HOST,
          "GET: %d %r" % (r.status, r.getheader("Location")))
    conn.request("POST", "/inbox", body=b"x=1", headers={"Host": HOST})
    r = conn.getresponse()
    body = r.read()
    check(r.status == 400 and body == b"Use HTTPS\n", "POST: %d %r" % (r.status, body))
    conn.request("GET", "/.well-known/acme-challenge/unknown-token", headers={"Host": HOST})
    r = conn.getresponse()
    r.read()
    check(r.status == 404, "unknown token: %d" % r.status)
    conn.close()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def blank_domains_refused(wd):
    wd.write("blank.yaml", settings('" ", ""'))
    status, out, _ = harness.run_postern(["-config", "blank.yaml"], wd.path)
    check(status == 1, "blank domains: status %d" % status)
    errors = [json.loads(l) for l in out.splitlines() if '"config_error"' in l]
    check(errors and errors[0]["err"] == "acme: no valid hostnames in tls.domains",
          "blank domains: %r" % out)


def scenario(wd):
    blank_domains_refused(wd)
    lab = Lab(wd)
    env = {"POSTERN_ACME_EXTRA_ROOT": wd.join("ca.pem")}
    try:
        with harness.serving(wd, settings(HOST), env=env) as p:
            p.wait_event("smtpd_listening", where=lambda e: e["role"] == "smtps")
            harness.wait_for(lambda: "acme_cert_obtained" in p.stderr(),
                             "a certificate from pebble", timeout=90)
            check("acme_http01_listen" in p.stderr(), "no acme_http01_listen line")
            root = lab.root()
            first = starttls(root, HOST)
            check(starttls(root, None) == first, "no-SNI handshake got another certificate")
            check(smtps(root) == first, "implicit TLS serves another certificate")
            challenge_listener()

            store = wd.join("acme", "127.0.0.1_14000")
            check(mode(wd.join("acme")) == 0o700 and mode(store) == 0o700, "cache folder modes")
            for name in ("account.key", HOST + ".pem"):
                check(mode(os.path.join(store, name)) == 0o600, name + " mode")

        # A restart serves the cached certificate and orders nothing.
        orders = lab.new_orders()
        check(orders >= 1, "pebble saw no order")
        os.rename(p.err_path, p.err_path + ".1")
        with harness.serving(wd, None, env=env) as p:
            p.wait_event("smtpd_listening", where=lambda e: e["role"] == "smtps")
            harness.wait_for(lambda: "acme_cert_loaded" in p.stderr(), "the cached certificate")
            check(starttls(root, HOST) == first, "restart serves another certificate")
            time.sleep(1)
            check(lab.new_orders() == orders, "a new order after restart")
            check("acme_cert_obtained" not in p.stderr(), "a new certificate after restart")
    finally:
        lab.close()


def main():
    for tool in ("pebble", "pebble-challtestsrv", "openssl"):
        if not shutil.which(tool):
            harness.skip(tool + " not installed")
    harness.run(scenario, netns="required")


if __name__ == "__main__":
    main()
