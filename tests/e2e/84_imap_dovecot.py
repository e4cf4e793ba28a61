"""Reading mail over IMAP, with Debian's Dovecot started from the README's
own configuration: a message submitted with AUTH on the submission port
lands in a Maildir and is fetched over IMAPS, byte for byte, by a login
with the same password; a flag set over IMAP (the message moves to cur/)
survives a repeat of the delivery after a simulated crash between the
store and the queue's removal; a password changed through the control API
works for IMAP once applied (the old one until then, for IMAP as for SMTP),
the old one no longer.

The scenario runs in private network and mount namespaces, where a
"postern" user and group are added to the machine's /etc/passwd and
/etc/group (bind-mounted copies) as installing postern makes them; postern
runs as that user, Dovecot as root with a private base directory."""
import grp
import http.client
import imaplib
import json
import os
import pwd
import re
import shutil
import signal
import smtplib
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER = """submission_listen: "127.0.0.1:%(submission)d"
submission_auth: true
mailbox_format: maildir
imap_passwd_file: %(srv)s/imap.passwd
qmgr_scan_interval: %(scan)s"""
REST = harness.TLS_FILES + """domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: alice@example.test
    local_inbox: true
"""
FIRST, SECOND = "first horse battery", "second staple, correct"
RAW = (b"From: Alice <alice@example.test>\r\nTo: alice@example.test\r\n"
       b"Subject: read me over IMAP\r\nMessage-ID: <imap-1@example.test>\r\n\r\n"
       b"Line one.\r\n.leading dot\r\n\xc3\xa9t\xc3\xa9 in 8 bits\r\n")


def readme_dovecot_conf():
    """The dovecot.conf block of the README, as the README gives it."""
    with open(os.path.join(harness.ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"```\n(# /etc/dovecot/dovecot\.conf\n.*?)```", text, re.S)
    check(m is not None, "the README has no dovecot.conf block")
    return m.group(1)


def add_postern_user(wd):
    """Bind-mounts copies of /etc/passwd and /etc/group that hold a postern
    user and group (inside this scenario's own mount namespace only);
    returns (uid, gid)."""
    try:
        uid, gid = pwd.getpwnam("postern").pw_uid, grp.getgrnam("postern").gr_gid
    except KeyError:
        used = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        uid = gid = next(n for n in range(990, 100, -1) if n not in used)
    with open("/etc/passwd") as f:
        passwd = f.read()
    with open("/etc/group") as f:
        groups = f.read().splitlines()
    if not re.search(r"^postern:", passwd, re.M):
        passwd += "postern:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (uid, gid)
    if not any(l.startswith("postern:") for l in groups):
        groups.append("postern:x:%d:" % gid)
    for name, text in (("passwd", passwd), ("group", "\n".join(groups) + "\n")):
        path = wd.write("etc/" + name, text)
        os.chmod(path, 0o644)
        subprocess.check_call(["mount", "--bind", path, "/etc/" + name])
    return uid, gid


def api(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=json.dumps(body) if body is not None else None)
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def imap(port, password):
    """A logged-in IMAPS session of alice, or None when the login is refused."""
    m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=tls_context(), timeout=30)
    try:
        m.login("alice@example.test", password)
    except imaplib.IMAP4.error:
        m.shutdown()
        return None
    return m


def maildir(srv):
    md = os.path.join(harness.mailbox_dir(os.path.join(srv, "data"), "alice@example.test"),
                      "Maildir")
    return {sub: sorted(os.listdir(os.path.join(md, sub))) if os.path.isdir(
        os.path.join(md, sub)) else [] for sub in ("tmp", "new", "cur")}


class Postern:
    """postern as the postern user, in srv."""

    def __init__(self, srv, env, ports):
        self.p = harness.Postern(
            ["-config", "server.yaml"], srv, env,
            wrapper=["setpriv", "--reuid=postern", "--regid=postern", "--init-groups"])
        harness.wait_port(ports["mta"])
        harness.wait_port(ports["submission"])
        harness.wait_port(ports["api"])

    def stop(self):
        check(self.p.interrupt() == 0, "exit status after SIGINT: " + self.p.stderr()[-2000:])


def set_scan(srv, interval):
    path = os.path.join(srv, "server.yaml")
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r"(?m)^(  qmgr_scan_interval: ).*$", r"\g<1>" + interval, text)
    check(n == 1, "no qmgr_scan_interval in\n" + text)
    with open(path, "w") as f:
        f.write(text)


def scenario(wd):
    dovecot = shutil.which("dovecot") or ("/usr/sbin/dovecot" if os.access(
        "/usr/sbin/dovecot", os.X_OK) else None)
    if not dovecot:
        harness.skip("dovecot-imapd is not installed (scripts/deps.sh installs it)")
    if not shutil.which("setpriv"):
        harness.skip("setpriv (util-linux) is missing")
    try:
        pwd.getpwnam("dovecot")
    except KeyError:
        harness.skip("the dovecot package created no dovecot user")
    uid, gid = add_postern_user(wd)

    os.chmod(wd.path, 0o755)
    harness.make_cert_pair(wd.path)
    srv = wd.join("srv")
    os.makedirs(srv)
    for path in (srv, wd.join("key.pem"), wd.join("cert.pem")):
        os.chown(path, uid, gid)
    ports = {n: harness.free_port() for n in ("mta", "submission", "api", "imaps")}
    ports.update(dir=wd.path, srv=srv, scan="1h")
    with open(os.path.join(srv, "server.yaml"), "w") as f:
        f.write(harness.config(ports["mta"], SERVER % ports, REST % ports))
    env = {"MAILCONTROL_ENABLED": "true", "MAILCONTROL_HTTP_ADDR": "127.0.0.1:%d" % ports["api"]}

    # Dovecot exactly as the README configures it, but for where it keeps
    # its sockets, state and log, its address and port, and the paths.
    conf = readme_dovecot_conf()
    for old, new in (("/etc/postern/tls/fullchain.pem", wd.join("cert.pem")),
                     ("/etc/postern/tls/privkey.pem", wd.join("key.pem")),
                     ("/var/lib/postern/imap.passwd", os.path.join(srv, "imap.passwd")),
                     ("port = 993", "port = %d" % ports["imaps"])):
        check(old in conf, "the README's dovecot.conf has no %r" % old)
        conf = conf.replace(old, new)
    conf += ("base_dir = %s\nstate_dir = %s\nlog_path = %s\nlisten = 127.0.0.1\n"
             "instance_name = postern-e2e\n") % (wd.join("dovecot/run"), wd.join("dovecot/state"),
                                                 wd.join("dovecot.log"))
    conf_path = wd.write("dovecot/dovecot.conf", conf)
    checked = subprocess.run([dovecot, "-n", "-c", conf_path], capture_output=True, text=True)
    if checked.returncode != 0:
        harness.skip("dovecot cannot run here: " + checked.stderr.strip()[-500:])

    p = Postern(srv, env, ports)
    dove = None
    try:
        # The password, set through the API, reaches the passwd-file and SMTP
        # together, at the apply.
        status, body = api(ports["api"], "PUT", "/v1/mailboxes/alice@example.test",
                           {"localInbox": True, "password": FIRST})
        check(status == 200, "set password: %d %s" % (status, body))
        status, body = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, body))
        passwd_path = os.path.join(srv, "imap.passwd")
        st = os.stat(passwd_path)
        check(st.st_mode & 0o777 == 0o640 and st.st_uid == uid, "passwd-file %o %d" % (
            st.st_mode, st.st_uid))

        dove = subprocess.Popen([dovecot, "-F", "-c", conf_path],
                                stdout=open(wd.join("dovecot.out"), "wb"), stderr=subprocess.STDOUT)
        harness.wait_port(ports["imaps"])

        # Submitted with AUTH; the scan is an hour away, so the message
        # waits in incoming, where its queue files are kept for the repeat.
        s = smtplib.SMTP("127.0.0.1", ports["submission"], timeout=30)
        s.ehlo("client.test")
        s.starttls(context=tls_context())
        s.ehlo("client.test")
        s.login("alice@example.test", FIRST)
        qid = harness.send_mail(ports["submission"], "alice@example.test",
                                ["alice@example.test"], RAW, smtp=s)
        s.quit()
        queue = os.path.join(srv, "queue")
        check(harness.queue_ids(queue, "incoming") == [qid], "queued in incoming")
        saved = {}
        for name in (qid + ".eml", qid + ".meta.json"):
            with open(os.path.join(queue, "incoming", name), "rb") as f:
                saved[name] = f.read()
        p.stop()

        # Delivered into the Maildir by the next life.
        set_scan(srv, "200ms")
        p = Postern(srv, env, ports)
        boxes = harness.wait_for(lambda: (lambda m: m if m["new"] else None)(maildir(srv)),
                                 "the copy in new/")
        check(boxes["new"] == ["%s.mx.example.test,S=%d" % (qid, len(RAW))] and
              not boxes["cur"] and not boxes["tmp"], "Maildir after delivery: %r" % boxes)
        harness.wait_for(lambda: harness.queue_empty(queue), "the queue to let go")

        # Fetched byte for byte with the same password, then flagged.
        m = imap(ports["imaps"], FIRST)
        check(m is not None, "IMAP login with the submission password refused; dovecot.log:\n" +
              open(wd.join("dovecot.log")).read()[-3000:])
        check(m.select("INBOX") == ("OK", [b"1"]), "one message in INBOX")
        typ, data = m.fetch("1", "(BODY.PEEK[])")
        check(typ == "OK" and data[0][1] == RAW, "fetched %r" % (data,))
        check(m.store("1", "+FLAGS", "(\\Flagged)")[0] == "OK", "STORE")
        m.logout()
        flagged = harness.wait_for(
            lambda: (lambda b: b["cur"] if b["cur"] and b["cur"][0].endswith(":2,F") else None)(
                maildir(srv)), "the flagged copy in cur/")

        # A crash between the store and the queue's removal: the record is
        # back in active with its action not done. The repeat keeps the
        # flagged copy and adds none.
        p.stop()
        for name, content in saved.items():
            path = os.path.join(queue, "active", name)
            with open(path, "wb") as f:
                f.write(content)
            os.chown(path, uid, gid)
            os.chmod(path, 0o640)
        p = Postern(srv, env, ports)
        harness.wait_for(lambda: harness.queue_empty(queue), "the repeated delivery to finish")
        p.p.wait_event("delivery_success", where=lambda e: e.get("queue_id") == qid)
        boxes = maildir(srv)
        check(boxes == {"tmp": [], "new": [], "cur": flagged},
              "Maildir after the repeat: %r (before %r)" % (boxes, flagged))
        m = imap(ports["imaps"], FIRST)
        check(m is not None and m.select("INBOX") == ("OK", [b"1"]), "still one message")
        typ, data = m.fetch("1", "(FLAGS)")
        check(typ == "OK" and b"\\Flagged" in data[0], "flags after the repeat: %r" % data)
        m.logout()

        # A new password through the API is saved but not yet in force: the
        # passwd-file keeps the old one until the apply, as SMTP does. After
        # it (Dovecot looks at the file at most once a second, and makes a
        # refused login wait) the new one works, the old one no longer.
        before = open(passwd_path).read()
        status, body = api(ports["api"], "PUT", "/v1/mailboxes/alice@example.test",
                           {"localInbox": True, "password": SECOND})
        check(status == 200, "change password: %d %s" % (status, body))
        check(open(passwd_path).read() == before, "the passwd-file changed before the apply")
        status, body = api(ports["api"], "POST", "/v1/runtime/apply")
        check(status == 202, "apply: %d %s" % (status, body))
        m = harness.wait_for(lambda: imap(ports["imaps"], SECOND), "an IMAP login with the new "
                             "password", timeout=15)
        m.logout()
        check(imap(ports["imaps"], FIRST) is None, "the old password still works for IMAP")
        p.stop()
    finally:
        p.p.kill()
        if dove is not None and dove.poll() is None:
            dove.send_signal(signal.SIGTERM)
            try:
                dove.wait(timeout=15)
            except subprocess.TimeoutExpired:
                dove.kill()
                dove.wait()
    with open(os.path.join(srv, "postern.stdout")) as f:
        logged = f.read()
    check(FIRST not in logged and SECOND not in logged, "a password reached the log")


if __name__ == "__main__":
    harness.run(scenario, netns="required")
