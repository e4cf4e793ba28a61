"""Sending through a smarthost: a private Postfix on loopback that requires
STARTTLS and AUTH (its logins checked by a private Dovecot's auth service)
and relays on to a second postern, the far side. With relay_host set, tls:
required and the smarthost's private CA trusted (SSL_CERT_FILE), relayed
mail arrives at the far side and no MX is asked; a wrong password defers
the message with the smarthost's 535; the same smarthost with its CA not
trusted defers with the certificate's fault, and nothing is sent, while
with tls: may it goes under TLS without the check, login and all. The
password is in no log line and no queue file, and the console's dashboard
would name the relay host without it (unit-tested)."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

PASSWORD = "smart-host pass 7"

DOVECOT_CONF = """base_dir = %(dir)s/run
state_dir = %(dir)s/state
log_path = %(dir)s/dovecot.log
protocols = none
listen = 127.0.0.1
ssl = no
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN %(dir)s/passwd
}
userdb {
  driver = static
  args = uid=postfix gid=postfix home=/nonexistent
}
service auth {
  unix_listener %(dir)s/auth {
    mode = 0666
  }
}
"""

# Beyond the shared relay: STARTTLS and a login through Dovecot required.
SMARTHOST_CF = """smtpd_tls_security_level = encrypt
smtpd_tls_cert_file = %(cert)s
smtpd_tls_key_file = %(key)s
smtpd_tls_auth_only = yes
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = %(auth)s
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
"""


def make_ca_and_cert(wd):
    """A private CA and a certificate for the smarthost at 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=wd.path)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Smarthost Test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "smarthost.key", "-out", "smarthost.csr", "-subj", "/CN=smarthost.test")
    wd.write("san.ext", "subjectAltName=IP:127.0.0.1,DNS:smarthost.test\n")
    openssl("x509", "-req", "-in", "smarthost.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "smarthost.pem", "-days", "2", "-extfile", "san.ext")


class Smarthost:
    """Dovecot's auth service and a Postfix smtpd on 127.0.0.1:port that
    requires STARTTLS and AUTH, relaying to 127.0.0.1:far."""

    def __init__(self, wd, port, far):
        self.dir = wd.join("smarthost")
        self.dovecot = os.path.join(self.dir, "dovecot")
        for d in ("dovecot/run", "dovecot/state"):
            os.makedirs(os.path.join(self.dir, d))
        self.postfix = harness.Postfix(self.dir, "smarthost.test", far)
        self.wd, self.port = wd, port
        self.dovecot_conf = os.path.join(self.dovecot, "dovecot.conf")

    def start(self):
        wd = self.wd
        with open(os.path.join(self.dovecot, "passwd"), "w") as f:
            f.write("relayuser:{PLAIN}%s\n" % PASSWORD)
        with open(self.dovecot_conf, "w") as f:
            f.write(DOVECOT_CONF % {"dir": self.dovecot})
        # The daemon keeps whatever it inherits open: no pipes to wait on.
        subprocess.run(["dovecot", "-c", self.dovecot_conf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        auth = os.path.join(self.dovecot, "auth")
        harness.wait_for(lambda: os.path.exists(auth), "dovecot's auth socket")
        self.postfix.start(SMARTHOST_CF % {"auth": auth, "cert": wd.join("smarthost.pem"),
                                           "key": wd.join("smarthost.key")},
                           smtpd_port=self.port)

    def log(self):
        return self.postfix.log()

    def stop(self):
        self.postfix.stop()
        subprocess.run(["doveadm", "-c", self.dovecot_conf, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def sender_config(port, smarthost, password_file, verify="", tls="required"):
    return harness.config(
        port, "relay_allowed: true\ndeliver_at_once: true\nqmgr_scan_interval: 200ms",
        rest=harness.ONE_MAILBOX +
        "relay_host:\n  address: \"[127.0.0.1]:%d\"\n  tls: %s\n%s"
        "  username: relayuser\n  password_file: %s\n" % (smarthost, tls, verify, password_file),
        hostname="mx.sender.test", queue="./queue-a", data="./data-a")


def raw(subject):
    return ("From: alice@example.test\r\nTo: bob@far.test\r\nSubject: %s\r\n\r\n"
            "through the smarthost\r\n" % subject).encode()


def deferred_with(p, qid, queue_dir, text):
    """The message deferred, its detail and its record's last error holding text."""
    ev = p.wait_event("delivery_temporary_failure", timeout=30,
                      where=lambda e: e.get("queue_id") == qid)
    check(text in ev["detail"], "deferred with %r, want %r" % (ev["detail"], text))
    meta = harness.wait_record(queue_dir, "deferred", qid, "last_error", "the deferred record")
    check(text in meta["last_error"], "last error %r, want %r" % (meta["last_error"], text))


def scenario(wd):
    for tool in ("postfix", "postconf", "dovecot", "doveadm", "openssl"):
        if not shutil.which(tool):
            harness.skip(tool + " not installed")
    if os.geteuid() != 0 or not os.path.exists("/etc/postfix/master.cf"):
        harness.skip("a private Postfix and Dovecot need root and /etc/postfix/master.cf")
    os.chmod(wd.path, 0o755)  # Postfix's and Dovecot's daemons run as their own users
    make_ca_and_cert(wd)
    good = wd.write("relay-password", PASSWORD + "\n")
    bad = wd.write("wrong-password", "not the password\n")
    os.chmod(good, 0o600)

    far_port, smart_port, port = harness.free_port(), harness.free_port(), harness.free_port()
    far_wd = harness.Workdir()
    far_text = harness.config(far_port, "qmgr_scan_interval: 200ms\ndeliver_at_once: true",
                              rest="domains:\n  - name: far.test\n    local_delivery: true\n"
                                   "mailboxes:\n  - address: bob@far.test\n    local_inbox: true\n",
                              hostname="mx.far.test")
    with far_wd, harness.serving(far_wd, far_text, port=far_port) as far:
        smarthost = Smarthost(wd, smart_port, far_port)
        try:
            smarthost.start()
            trusted = {"SSL_CERT_FILE": wd.join("ca.pem")}
            # 1. The right password, the CA trusted: the mail arrives at the far side.
            with harness.serving(wd, sender_config(port, smart_port, good), port=port,
                                 env=trusted) as p:
                qid = harness.send_mail(port, "alice@example.test", ["bob@far.test"],
                                        raw("relayed"))
                ev = p.wait_event("forward_ok", timeout=30,
                                  where=lambda e: e.get("queue_id") == qid)
                check(ev["detail"].startswith("[127.0.0.1] delivered: 250"), "delivery %r" % ev)
                got = far.wait_event("message_accepted", timeout=60)
                check(got["sender"] == "alice@example.test", "far side got %r" % got)
                files = harness.wait_for(
                    lambda: harness.mailbox_files(far_wd.join("data"), "bob@far.test"),
                    "the relayed copy at the far side; smarthost log:\n" + smarthost.log())
                with open(os.path.join(harness.mailbox_dir(far_wd.join("data"), "bob@far.test"),
                                       files[0]), "rb") as f:
                    stored = f.read()
                check(b"Subject: relayed" in stored, "far copy %r" % stored[:300])
                # Postfix's trace line: it took the message under TLS after a login.
                check(b"by smarthost.test (Postfix) with ESMTPSA" in stored,
                      "the copy did not pass the smarthost with a login:\n%r\n%s"
                      % (stored[:600], smarthost.log()))

            # 2. A wrong password: deferred with the smarthost's own reply.
            with harness.serving(wd, sender_config(port, smart_port, bad), port=port,
                                 env=trusted) as p:
                qid = harness.send_mail(port, "alice@example.test", ["bob@far.test"],
                                        raw("wrong password"))
                deferred_with(p, qid, wd.join("queue-a"), "AUTH failed: 535 5.7.8")

            # 3. The CA not trusted, tls: required: deferred, nothing sent.
            before = len(far.events("message_accepted"))
            with harness.serving(wd, sender_config(port, smart_port, good), port=port) as p:
                qid = harness.send_mail(port, "alice@example.test", ["bob@far.test"],
                                        raw("unverified"))
                deferred_with(p, qid, wd.join("queue-a"), "certificate not accepted")
            check(len(far.events("message_accepted")) == before, "a copy went through anyway")

            # 4. The same smarthost, tls: may: TLS without the check, and the
            # login under it; the copy arrives.
            with harness.serving(wd, sender_config(port, smart_port, good, tls="may"),
                                 port=port) as p:
                qid = harness.send_mail(port, "alice@example.test", ["bob@far.test"],
                                        raw("opportunistic"))
                ev = p.wait_event("forward_ok", timeout=30,
                                  where=lambda e: e.get("queue_id") == qid)
                check(ev["detail"].startswith("[127.0.0.1] delivered: 250")
                      and "plain text" not in ev["detail"], "delivery %r" % ev)
                harness.wait_for(
                    lambda: len(far.events("message_accepted")) > before,
                    "the tls: may copy at the far side; smarthost log:\n" + smarthost.log())
        finally:
            smarthost.stop()

    # The password is nowhere but in its own file.
    for root, _, names in os.walk(wd.path):
        for name in names:
            path = os.path.join(root, name)
            if path == good or "smarthost" in path or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                check(PASSWORD.encode() not in f.read(), "the password is in " + path)


if __name__ == "__main__":
    harness.run(scenario, netns="if-possible")
