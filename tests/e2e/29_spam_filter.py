"""A spam filter before the 250, with Debian's rspamd on loopback under a
private configuration (its own database, run and log directories, one
worker on a free port): the GTUBE message is refused with 550 and never
queued, a clean message is delivered with the filter's headers on top, an
message that rspamd places in its greylist band (no To, Date or
Message-ID: 5.4 by content alone, whatever DNS says) is delivered, not
deferred for ever, an authenticated submission is not checked, and with
the filter stopped the message is taken (on_error: accept) and the log says
why. Then a filter that answers too slowly (a tiny HTTP server that
sleeps), and one that sends "100 Continue" without end, run into the
timeout, and with on_error: tempfail the sender is told to try later."""
import http.server
import os
import shutil
import signal
import smtplib
import ssl
import subprocess
import sys
import threading
import time
import urllib.request
import warnings

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
PASSWORD = "filter-test-pass"

RSPAMD_CONF = """.include "$CONFDIR/common.conf"
options {
    pidfile = "$RUNDIR/rspamd.pid";
    .include "$CONFDIR/options.inc"
}
logging {
    type = "file";
    filename = "$LOGDIR/rspamd.log";
    .include "$CONFDIR/logging.inc"
}
worker "normal" {
    bind_socket = "127.0.0.1:%d";
    .include "$CONFDIR/worker-normal.inc"
    count = 1;
}
"""
# The headers an operator would want: the authentication results, and a
# spam bar; added for loopback clients too, which is what the test uses.
MILTER_HEADERS = """use = ["authentication-results", "x-spamd-bar"];
skip_local = false;
"""

REST = harness.TLS_FILES + """%(filter)sdomains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: user@example.test
    local_inbox: true
    password_hash: "%(hash)s"
"""


def message(subject, body):
    return ("From: sender@example.net\r\nTo: user@example.test\r\nSubject: %s\r\n"
            "Message-ID: <%s@example.net>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n"
            "%s\r\n" % (subject, subject.replace(" ", "."), body)).encode()


def transaction(port, raw, login=False):
    """(code, text) of the reply to DATA."""
    s = smtplib.SMTP("127.0.0.1", port, timeout=60)
    try:
        s.ehlo("client.test")
        if login:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s.starttls(context=ctx)
            s.ehlo("client.test")
            s.login("user@example.test", PASSWORD)
        # A logged-in client sends as its own address.
        sender = "user@example.test" if login else "sender@example.net"
        check(s.mail(sender)[0] == 250, "MAIL")
        check(s.rcpt("user@example.test")[0] == 250, "RCPT")
        code, text = s.data(raw)
        return code, text.decode()
    finally:
        s.close()


def start_rspamd(wd, port):
    base = wd.join("rspamd")
    for sub in ("db", "run", "log", "local.d"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    with open(os.path.join(base, "rspamd.conf"), "w") as f:
        f.write(RSPAMD_CONF % port)
    with open(os.path.join(base, "local.d", "milter_headers.conf"), "w") as f:
        f.write(MILTER_HEADERS)
    args = [shutil.which("rspamd"), "-f", "-c", os.path.join(base, "rspamd.conf"),
            "--var=LOCAL_CONFDIR=" + base, "--var=DBDIR=" + os.path.join(base, "db"),
            "--var=RUNDIR=" + os.path.join(base, "run"),
            "--var=LOGDIR=" + os.path.join(base, "log")]
    if os.getuid() == 0:
        # A private instance owned by the test: it may keep root's files.
        args += ["-i", "-u", "root", "-g", "root"]
    out = open(os.path.join(base, "stdout"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    # The first start compiles its expressions: allow for a loaded machine.
    deadline = time.time() + 120
    while time.time() < deadline:
        if proc.poll() is not None:
            with open(os.path.join(base, "stdout")) as f:
                harness.skip("rspamd cannot run here: " + f.read()[-1000:])
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ping" % port, timeout=2) as r:
                if r.read().strip() == b"pong":
                    return proc
        except OSError:
            pass
        time.sleep(0.2)
    stop(proc)
    raise AssertionError("rspamd did not answer within 120s")


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class SlowFilter(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        time.sleep(5)
        body = b'{"action":"no action","score":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class EndlessInterimFilter(http.server.BaseHTTPRequestHandler):
    """Interim replies as fast as the client takes them, never a verdict."""
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        flood = b"HTTP/1.1 100 Continue\r\n\r\n" * 1000
        try:
            while True:
                self.wfile.write(flood)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def mailbox_text(wd, qid):
    d = harness.mailbox_dir(wd.join("data"), "user@example.test")
    path = os.path.join(d, qid + ".eml")
    harness.wait_for(lambda: os.path.exists(path), "delivery of " + qid)
    with open(path, "rb") as f:
        return f.read().decode()


def incoming_is_empty(wd):
    d = wd.join("queue", "incoming")
    return not os.path.isdir(d) or not os.listdir(d)


def scenario(wd):
    if not shutil.which("rspamd"):
        harness.skip("rspamd is not installed")
    harness.make_cert_pair(wd.path)
    ports = {"mta": harness.free_port(), "submission": harness.free_port(),
             "filter": harness.free_port()}
    server = ('submission_listen: "127.0.0.1:%d"\nsubmission_auth: true\n'
              "deliver_at_once: true" % ports["submission"])
    pw_hash = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024))

    rspamd = start_rspamd(wd, ports["filter"])
    try:
        block = 'spam_filter:\n  rspamd_url: "http://127.0.0.1:%d"\n' % ports["filter"]
        text = harness.config(ports["mta"], server, REST % {
            "dir": wd.path, "filter": block, "hash": pw_hash})
        with harness.serving(wd, text, port=ports["mta"]) as p:
            harness.wait_port(ports["submission"])

            # GTUBE: refused before the 250, nothing queued, nothing bounced.
            code, reply = transaction(ports["mta"], message("gtube", GTUBE))
            check(code == 550 and reply == "5.7.1 Gtube pattern", "GTUBE: %d %r" % (code, reply))
            check(incoming_is_empty(wd), "the refused message left files in incoming")
            rejected = p.wait_event("spam_check", where=lambda e: e.get("action") == "reject")
            check(rejected.get("score") == "15.00" and "ms" in rejected, "log %r" % rejected)

            # A clean message: delivered, with the filter's headers on top.
            code, reply = transaction(ports["mta"], message("lunch tomorrow",
                                                            "Shall we meet at noon?"))
            check(code == 250 and reply.startswith("2.0.0 Queued as "), "clean: %d %r" % (
                code, reply))
            qid = reply.split()[-1]
            stored = mailbox_text(wd, qid)
            # rspamd's headers on top, in the order its reply lists them;
            # it names the checking host by our name.
            top = stored[:stored.index("From: sender@example.net\r\n")].split("\r\n")
            check(any(l.startswith("Authentication-Results: mx.example.test;") for l in top) and
                  any(l.startswith("X-Spamd-Bar: ") for l in top), "stored:\n" + stored)
            check("\r\nSubject: lunch tomorrow\r\n" in stored, "stored:\n" + stored)
            check(stored.endswith("\r\n\r\nShall we meet at noon?\r\n"), "body:\n" + stored)
            clean = p.wait_event("spam_check", where=lambda e: e.get("queue_id") == qid)
            check(clean["action"] == "no action", "log %r" % clean)

            # Greylist is a band of scores: without rspamd's own greylisting the
            # score is the same on every retry, so it is delivered like no action.
            grey = (b"From: sender@example.net\r\nSubject: greylist band\r\n\r\n"
                    b"no To, no Date, no Message-ID\r\n")
            code, reply = transaction(ports["mta"], grey)
            check(code == 250, "greylist: %d %r" % (code, reply))
            gqid = reply.split()[-1]
            logged = p.wait_event("spam_check", where=lambda e: e.get("queue_id") == gqid)
            check(logged["action"] == "greylist", "log %r" % logged)
            stored = mailbox_text(wd, gqid)
            top = stored[:stored.index("From: sender@example.net\r\n")].split("\r\n")
            check(any(l.startswith("X-Spamd-Bar: ") for l in top) and
                  not any(l.startswith("X-Spam:") for l in top), "stored:\n" + stored)

            # A logged-in client is not checked (skip_authenticated defaults to true).
            code, reply = transaction(ports["submission"], message("own gtube", GTUBE),
                                      login=True)
            check(code == 250, "submission: %d %r" % (code, reply))
            own = reply.split()[-1]
            check(GTUBE in mailbox_text(wd, own), "the submission was not delivered whole")
            check(not any(e.get("queue_id") == own for e in p.events("spam_check")),
                  "the submission was checked")

            # The filter stopped: the message is taken unchecked, and the log says why.
            stop(rspamd)
            code, reply = transaction(ports["mta"], message("filter down", GTUBE))
            check(code == 250, "with the filter down: %d %r" % (code, reply))
            down = reply.split()[-1]
            failed = p.wait_event("spam_filter_error")
            check(failed.get("on_error") == "accept" and "dial tcp" in failed.get("err", ""),
                  "log %r" % failed)
            mailbox_text(wd, down)
    finally:
        stop(rspamd)

    # Filters that answer too slowly or never finish answering, with on_error: tempfail.
    for name, handler in (("slow", SlowFilter), ("endless interim", EndlessInterimFilter)):
        slow = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        slow.daemon_threads = True
        threading.Thread(target=slow.serve_forever, daemon=True).start()
        try:
            block = ('spam_filter:\n  rspamd_url: "http://127.0.0.1:%d"\n  timeout: 1s\n'
                     "  on_error: tempfail\n" % slow.server_address[1])
            text = harness.config(ports["mta"], server, REST % {
                "dir": wd.path, "filter": block, "hash": pw_hash})
            with harness.serving(wd, text, port=ports["mta"]) as p:
                began = time.time()
                code, reply = transaction(ports["mta"], message(name, "hello"))
                took = time.time() - began
                check(code == 451 and reply == "4.7.1 Try again later",
                      "%s: %d %r" % (name, code, reply))
                check(took < 4.5, "%s: the check was not cut at its timeout: %.1fs" % (name, took))
                failed = p.wait_event("spam_filter_error")
                check("i/o timeout" in failed.get("err", "") and
                      failed.get("on_error") == "tempfail", "%s: log %r" % (name, failed))
                check(incoming_is_empty(wd), "the deferred message left files in incoming")
        finally:
            slow.shutdown()
            slow.server_close()


if __name__ == "__main__":
    harness.run(scenario)
