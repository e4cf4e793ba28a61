"""Local delivery through Debian's Dovecot LMTP (server.mailbox_transport:
lmtp), with a private Dovecot on a Unix socket in its own base directory:
a Sieve rule files a newsletter into a folder; a message for two mailboxes,
one of them over its quota, reaches the other while the full one is
refused for good (552, Dovecot's words kept in the record); with Dovecot
stopped the copy is deferred, and delivered exactly once when Dovecot is
back and the message is retried."""
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """qmgr_scan_interval: 200ms
queue_admin: true
mailbox_transport: lmtp
lmtp_address: %(socket)s"""
REST = """domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: alice@example.test
    local_inbox: true
  - address: bob@example.test
    local_inbox: true
"""

DOVECOT_CONF = """protocols = lmtp
listen = 127.0.0.1
base_dir = %(run)s
state_dir = %(state)s
log_path = %(log)s
instance_name = postern-e2e-87
ssl = no
mail_location = maildir:~/Maildir
mail_plugins = quota
passdb {
  driver = passwd-file
  args = scheme=PLAIN %(users)s
}
userdb {
  driver = passwd-file
  args = %(users)s
}
plugin {
  sieve = file:~/sieve;active=~/.dovecot.sieve
  quota = maildir:User quota
  quota_rule = *:storage=100M
}
protocol lmtp {
  mail_plugins = $mail_plugins sieve
  postmaster_address = postmaster@example.test
}
service lmtp {
  unix_listener lmtp-postern {
    mode = 0666
  }
}
"""

SIEVE = """require ["fileinto", "mailbox"];
if header :contains "List-Id" "news.example.org" {
  fileinto :create "Newsletters";
}
"""


def message(subject, extra=b"", body=b"Hello.\r\n"):
    return (b"From: carol@example.org\r\nTo: alice@example.test, bob@example.test\r\n"
            b"Subject: " + subject.encode() + b"\r\n" + extra + b"\r\n" + body)


def files(home, folder=""):
    path = os.path.join(home, "Maildir", folder, "new")
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def with_subject(home, subject, folder=""):
    found = []
    for name in files(home, folder):
        with open(os.path.join(home, "Maildir", folder, "new", name), "rb") as f:
            # Dovecot keeps Maildir files with bare line feeds.
            if b"Subject: " + subject.encode() + b"\n" in f.read().replace(b"\r\n", b"\n"):
                found.append(name)
    return found


def accepting(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def api(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path)
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


class Dovecot:
    def __init__(self, binary, conf, log, socket_path):
        self.socket_path = socket_path
        self.p = subprocess.Popen([binary, "-F", "-c", conf], stdout=open(log + ".out", "ab"),
                                  stderr=subprocess.STDOUT)
        harness.wait_for(lambda: accepting(socket_path), "Dovecot's LMTP socket")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def scenario(wd):
    dovecot = shutil.which("dovecot") or ("/usr/sbin/dovecot" if os.access(
        "/usr/sbin/dovecot", os.X_OK) else None)
    if not dovecot or not os.path.exists("/usr/lib/dovecot/lmtp"):
        harness.skip("dovecot-lmtpd is not installed (scripts/deps.sh installs it)")
    if not os.path.exists("/usr/lib/dovecot/modules/lib90_sieve_plugin.so"):
        harness.skip("dovecot-sieve is not installed (scripts/deps.sh installs it)")
    try:
        nobody = pwd.getpwnam("nobody")
        pwd.getpwnam("dovecot")
    except KeyError:
        harness.skip("no nobody or dovecot user")

    os.chmod(wd.path, 0o755)
    run = wd.join("dovecot/run")
    os.makedirs(run)
    os.makedirs(wd.join("dovecot/state"))
    homes = {}
    users = []
    for name, quota in (("alice", ""), ("bob", "userdb_quota_rule=*:storage=1K")):
        home = wd.join("home/" + name)
        os.makedirs(home)
        homes[name] = home
        users.append("%s@example.test:{PLAIN}secret-%s:%d:%d::%s::%s" % (
            name, name, nobody.pw_uid, nobody.pw_gid, home, quota))
    os.makedirs(os.path.join(homes["alice"], "sieve"))
    with open(os.path.join(homes["alice"], "sieve", "rules.sieve"), "w") as f:
        f.write(SIEVE)
    os.symlink("sieve/rules.sieve", os.path.join(homes["alice"], ".dovecot.sieve"))
    for home in homes.values():
        for root, dirs, names in os.walk(home):
            for n in [root] + [os.path.join(root, x) for x in names]:
                os.lchown(n, nobody.pw_uid, nobody.pw_gid)
    users_path = wd.write("dovecot/users", "\n".join(users) + "\n")
    log = wd.join("dovecot.log")
    conf = wd.write("dovecot/dovecot.conf", DOVECOT_CONF % {
        "run": run, "state": wd.join("dovecot/state"), "log": log, "users": users_path})
    checked = subprocess.run([dovecot, "-n", "-c", conf], capture_output=True, text=True)
    if checked.returncode != 0:
        harness.skip("dovecot cannot run here: " + checked.stderr.strip()[-500:])
    socket_path = os.path.join(run, "lmtp-postern")

    port, api_port = harness.free_port(), harness.free_port()
    queue = wd.join("queue")
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % api_port}
    dove = Dovecot(dovecot, conf, log, socket_path)
    try:
        text = harness.config(port, SERVER % {"socket": socket_path}, REST)
        with harness.serving(wd, text, port=port, env=env) as p:
            harness.wait_port(api_port)

            # 1. Sieve files the newsletter into its folder; nothing in INBOX.
            qid = harness.send_mail(port, "carol@example.org", ["alice@example.test"],
                                    message("weekly news", b"List-Id: <news.example.org>\r\n"))
            harness.wait_for(lambda: with_subject(homes["alice"], "weekly news", ".Newsletters"),
                             "the newsletter in Newsletters; dovecot.log:\n" + open(log).read())
            harness.wait_for(lambda: harness.queue_empty(queue), "the queue to let go")
            check(not with_subject(homes["alice"], "weekly news"), "the newsletter in INBOX")
            p.wait_event("delivery_success", where=lambda e: e.get("queue_id") == qid)

            # 2. One message for both: bob is over his quota of 1 KiB.
            big = message("for both", body=b"x" * 76 + b"\r\n" * 1 + (b"y" * 76 + b"\r\n") * 60)
            qid = harness.send_mail(port, "carol@example.org",
                                    ["alice@example.test", "bob@example.test"], big)
            harness.wait_for(lambda: harness.queue_ids(queue, "bounce") == [qid],
                             "the message in bounce once bob's copy was refused")
            check(len(with_subject(homes["alice"], "for both")) == 1, "alice's copy")
            check(not files(homes["bob"]), "bob got a copy over his quota")
            # The pair lands in bounce first, then its record is rewritten.
            meta = harness.wait_record(queue, "bounce", qid, "last_error", "the bounced record")
            actions = {a["mailbox"]: a for a in meta["delivery"]["actions"]}
            check(actions["alice@example.test"].get("done") is True, "alice %r" % actions)
            bob = actions["bob@example.test"]
            check(bob.get("failed") is True and "552" in bob.get("detail", "") and
                  "uota" in bob.get("detail", ""), "bob's action %r" % bob)

            # 3. Dovecot stopped: deferred; back and retried: delivered once.
            dove.stop()
            qid = harness.send_mail(port, "carol@example.org", ["alice@example.test"],
                                    message("while away"))
            meta = harness.wait_record(queue, "deferred", qid, "last_error", "the deferred record")
            check("lmtp" in meta["last_error"], "last_error %r" % meta["last_error"])
            ev = p.wait_event("delivery_temporary_failure", where=lambda e: e["queue_id"] == qid)
            check(ev["rcpt"] == "alice@example.test", "deferred %r" % ev)
            dove = Dovecot(dovecot, conf, log, socket_path)
            status, body = api(api_port, "POST", "/v1/queue/%s/retry" % qid)
            check(status == 200, "retry: %d %s" % (status, body))
            harness.wait_for(lambda: harness.queue_empty(queue), "the retried message to go")
            p.wait_event("delivery_success", where=lambda e: e.get("queue_id") == qid)
            check(len(with_subject(homes["alice"], "while away")) == 1,
                  "copies after the retry: %r" % with_subject(homes["alice"], "while away"))
    finally:
        dove.stop()


if __name__ == "__main__":
    harness.run(scenario, netns="required")
