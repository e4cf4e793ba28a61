"""The sendmail command as real programs call it: a link named sendmail to
the binary, with the message on standard input. cron's call, PHP's
"sendmail -t -i", bsd-mailx's mail and a Python subprocess with -f each
arrive with the right envelope and header (Bcc: gone, From: added); -bs
relays swaks's dialogue; mailq lists a deferred message; a refused
recipient and a stopped server give their exit status and a reason on
standard error, never 0."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

REST = harness.LOCAL_DOMAIN + """mailboxes:
  - address: user@example.test
    local_inbox: true
  - address: ops@example.test
    local_inbox: true
  - address: hidden@example.test
    local_inbox: true
relay_host:
  address: "127.0.0.1:%d"
  tls: may
"""
EX_NOUSER = 67
EX_TEMPFAIL = 75


def login():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


class Box:
    """The copies delivered to local mailboxes, found by their subject."""

    def __init__(self, wd):
        self.data = wd.join("data")

    def copy(self, address, subject):
        def find():
            d = harness.mailbox_dir(self.data, address)
            for name in harness.mailbox_files(self.data, address):
                if not name.endswith(".eml"):
                    continue
                with open(os.path.join(d, name), "rb") as f:
                    text = f.read()
                if b"\r\nSubject: " + subject.encode() + b"\r\n" in text:
                    return text
            return None
        return harness.wait_for(find, "%r in %s" % (subject, address))

    def has(self, address, subject):
        d = harness.mailbox_dir(self.data, address)
        for name in harness.mailbox_files(self.data, address):
            with open(os.path.join(d, name), "rb") as f:
                if b"Subject: " + subject.encode() in f.read():
                    return True
        return False


def header(text, name):
    head = text.split(b"\r\n\r\n", 1)[0].decode()
    return [line.split(":", 1)[1].strip() for line in head.split("\r\n")
            if line.lower().startswith(name.lower() + ":")]


def call(argv, data, env, timeout=30, cwd=None):
    run = subprocess.run(argv, input=data, env=env, capture_output=True, timeout=timeout,
                         cwd=cwd)
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode(
        "utf-8", "replace")


def scenario(wd):
    port = harness.free_port()
    closed = harness.free_port()  # the relay host nobody answers on
    text = harness.config(port, "trace_headers: true\nsmtp_extensions: true\n"
                          "qmgr_scan_interval: 100ms\nrelay_allowed: true", REST % closed)
    bindir = wd.join("bin")
    os.makedirs(bindir)
    sendmail = os.path.join(bindir, "sendmail")
    os.symlink(harness.BIN, sendmail)
    os.symlink(harness.BIN, os.path.join(bindir, "mailq"))
    env = dict(os.environ, POSTERN_CONFIG=wd.join("server.yaml"),
               PATH=bindir + ":" + os.environ.get("PATH", ""))
    me = login() + "@mx.example.test"
    box = Box(wd)

    with harness.serving(wd, text, port=port):
        # cron: the job's output, its own To: and Subject:, -oi so a lone
        # dot in the output is just a line.
        status, _, err = call([sendmail, "-i", "-FCronDaemon", "-odi", "-oem", "-oi", "-t"],
                              b"To: ops@example.test\nSubject: cron job\n\nline one\n.\n"
                              b"line after the dot\n", env)
        check(status == 0, "cron: status %d, %s" % (status, err))
        got = box.copy("ops@example.test", "cron job")
        check(header(got, "Return-Path") == ["<%s>" % me], "cron envelope %r" % got[:400])
        check(header(got, "From") == ["CronDaemon <%s>" % me], "cron From %r" % got[:400])
        check(len(header(got, "Date")) == 1 and len(header(got, "Message-ID")) == 1,
              "cron Date/Message-ID %r" % got[:600])
        check(got.endswith(b"\r\n\r\nline one\r\n.\r\nline after the dot\r\n"),
              "cron body %r" % got[-200:])

        # PHP's mail(): sendmail -t -i with To:, Cc: and Bcc:, its own From:.
        php = (b"To: User <user@example.test>\r\nCc: ops@example.test\r\n"
               b"Bcc: hidden@example.test\r\nFrom: Shop <shop@example.test>\r\n"
               b"Subject: php order\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: text/plain; charset=UTF-8\r\n"
               b"Content-Transfer-Encoding: 8bit\r\n\r\nYour order: caf\xc3\xa9\r\n")
        status, _, err = call([sendmail, "-t", "-i"], php, env)
        check(status == 0, "php: status %d, %s" % (status, err))
        for address in ("user@example.test", "ops@example.test", "hidden@example.test"):
            got = box.copy(address, "php order")
            check(header(got, "Bcc") == [], "Bcc left in %s: %r" % (address, got[:600]))
            check(header(got, "From") == ["Shop <shop@example.test>"], "php From %r" % got[:600])
            check(header(got, "Delivered-To") == [address], "php copy %r" % got[:300])
            check(got.endswith(b"\r\n\r\nYour order: caf\xc3\xa9\r\n"), "8-bit body %r" % got[-80:])

        # bsd-mailx's mail, told where sendmail is by its start-up file.
        mail = shutil.which("mail") or shutil.which("bsd-mailx")
        if mail:
            home = wd.join("home")
            os.makedirs(home)
            with open(os.path.join(home, ".mailrc"), "w") as f:
                f.write("set sendmail=%s\n" % sendmail)
            status, _, err = call([mail, "-s", "mailx note", "user@example.test"],
                                  b"from the shell\n", dict(env, HOME=home))
            check(status == 0, "mailx: status %d, %s" % (status, err))
            got = box.copy("user@example.test", "mailx note")
            check(header(got, "To") == ["user@example.test"], "mailx To %r" % got[:400])
            check(header(got, "Return-Path") == ["<%s>" % me], "mailx envelope %r" % got[:400])
            check(b"from the shell\r\n" in got, "mailx body %r" % got[-100:])
        else:
            print("note: bsd-mailx not installed, its call form not tried")

        # A Python program with -f and the recipient as an argument; without
        # -i a lone dot ends the message, and lines that merely start with
        # one arrive as written.
        status, _, err = call([sendmail, "-f", "app@example.test", "user@example.test"],
                              b"Subject: python job\n\n.leading dot\n..two dots\n.\nnot sent\n",
                              env)
        check(status == 0, "python: status %d, %s" % (status, err))
        got = box.copy("user@example.test", "python job")
        check(header(got, "Return-Path") == ["<app@example.test>"], "-f envelope %r" % got[:400])
        check(header(got, "From") == ["app@example.test"] or
              header(got, "From")[0].endswith("<app@example.test>"), "-f From %r" % got[:400])
        check(got.endswith(b"\r\n\r\n.leading dot\r\n..two dots\r\n"), "dots %r" % got[-80:])

        # postern sendmail -bs: swaks's own dialogue, relayed as it is.
        status, out, err = call(["swaks", "--pipe", "%s sendmail -bs" % harness.BIN,
                                 "--to", "user@example.test", "--from", "swaks@example.test",
                                 "--header", "Subject: swaks pipe"], b"", env, timeout=60)
        check(status == 0, "swaks --pipe: status %d\n%s\n%s" % (status, out, err))
        got = box.copy("user@example.test", "swaks pipe")
        check(header(got, "Return-Path") == ["<swaks@example.test>"], "-bs %r" % got[:300])

        # A recipient the server refuses: 67 and the server's reason; the
        # other recipient still gets the message.
        status, _, err = call([sendmail, "nobody@example.test", "user@example.test"],
                              b"Subject: half refused\n\nx\n", env)
        check(status == EX_NOUSER, "refused recipient: status %d, %s" % (status, err))
        check("nobody@example.test: 550 5.1.1 User unknown" in err, "refusal reason %r" % err)
        box.copy("user@example.test", "half refused")
        status, _, err = call([sendmail, "nobody@example.test"], b"Subject: all refused\n\n",
                              env)
        check(status == EX_NOUSER and "not sent" in err, "all refused: %d %r" % (status, err))

        # mailq: a relayed message waits for a relay host that does not answer.
        # The queue's relative path reads from the working directory, as the
        # server's does.
        status, _, err = call([sendmail, "-f", "app@example.test", "far@elsewhere.test"],
                              b"Subject: waits\n\nx\n", env)
        check(status == 0, "relayed: status %d, %s" % (status, err))
        listing = harness.wait_for(
            lambda: (lambda o: o if "far@elsewhere.test" in o and "deferred" in o else None)(
                call([os.path.join(bindir, "mailq")], b"", env, cwd=wd.path)[1]),
            "the deferred message in mailq")
        check("app@example.test" in listing and "in 1 Request." in listing, listing)

    # The server is gone: 75, a reason, and never a silent success.
    for argv in ([sendmail, "-t", "-i"], [sendmail, "-bs"]):
        status, out, err = call(argv, b"To: user@example.test\nSubject: lost?\n\nx\n", env)
        check(status == EX_TEMPFAIL, "%s with the server stopped: status %d" % (argv, status))
        check("cannot reach the mail server at 127.0.0.1:%d" % port in err, "reason %r" % err)
    check(not box.has("user@example.test", "lost?"), "a message arrived with the server down")


if __name__ == "__main__":
    harness.run(scenario)
