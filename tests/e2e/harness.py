"""Shared helpers for the end-to-end scenarios: run the real postern binary
in a scratch directory, read its JSON log lines, talk SMTP over raw sockets,
and isolate a scenario in its own network namespace when it needs port 25 or
its own DNS server. Standard library only (Debian's /usr/bin/python3)."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
ROOT = os.environ.get("POSTERN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("POSTERN_BIN") or os.path.join(ROOT, "build", "postern")
BUILD = os.environ.get("POSTERN_BUILD_DIR") or os.path.dirname(os.path.abspath(BIN))


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def check(cond, what):
    """Fails the scenario with a readable message (assert is stripped by -O)."""
    if not cond:
        raise AssertionError(what)


class Workdir:
    """A scratch directory removed at exit unless POSTERN_KEEP is set."""

    def __init__(self, prefix="postern-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not os.environ.get("POSTERN_KEEP"):
            shutil.rmtree(self.path, ignore_errors=True)
        else:
            print("kept " + self.path)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, name, text, mode="w"):
        path = self.join(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)
        return path


def make(target, timeout=600, **variables):
    """Runs a target of the top-level Makefile against this build tree and
    returns its output; fails the scenario on a non-zero status. Scenarios
    take turns (a lock in the build tree), since each make call runs ninja
    there."""
    import fcntl
    args = ["make", "-s", "-C", ROOT, target, "BUILD=" + BUILD, "JOBS=1"]
    args += ["%s=%s" % kv for kv in sorted(variables.items())]
    with open(os.path.join(BUILD, ".e2e-make.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = subprocess.run(args, capture_output=True, timeout=timeout)
    out = (run.stdout + run.stderr).decode("utf-8", "replace")
    check(run.returncode == 0, "%s failed (%d):\n%s" % (" ".join(args), run.returncode, out))
    return out


# ---- Running a scenario ----------------------------------------------------

LOCAL_DOMAIN = """domains:
  - name: example.test
    local_delivery: true
"""
ONE_MAILBOX = LOCAL_DOMAIN + """mailboxes:
  - address: user@example.test
    local_inbox: true
"""

# Inbound TLS from the pair make_cert_pair wrote into %(dir)s.
TLS_FILES = """tls:
  enabled: true
  mode: file
  cert_file: %(dir)s/cert.pem
  key_file: %(dir)s/key.pem
"""

# Two mailboxes and an alias that reaches both: one message, two copies.
TEAM = LOCAL_DOMAIN + """mailboxes:
  - address: bob@example.test
    local_inbox: true
  - address: carol@example.test
    local_inbox: true
aliases:
  - address: team@example.test
    destinations:
      - bob@example.test
      - carol@example.test
"""


def relay_message(subject, sender="alice@example.org"):
    """A small message whose body has a line that needs dot stuffing."""
    return ("From: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n.dot line\r\n"
            % (sender, subject, subject)).encode()


def run_with_dns(scenario):
    """run() for the scenarios with a DNS lab: in a private network
    namespace, skipped where dnsmasq is missing."""
    if not shutil.which("dnsmasq"):
        skip("dnsmasq not installed")
    run(scenario, netns="required")


def config(port, server="", rest=ONE_MAILBOX, hostname="mx.example.test", queue="./queue",
           data="./data", listen=None):
    """The configuration most scenarios start from: a server block listening
    on 127.0.0.1:port (or listen) with queue and data under the working
    directory, plus the lines of server (written unindented, one key a
    line), followed by rest (domains, mailboxes, tls, ...)."""
    lines = ["server:", "  hostname: " + hostname,
             '  listen: "%s"' % (listen or "127.0.0.1:%d" % port)]
    if queue:
        lines.append("  queue_path: " + queue)
    if data:
        lines.append("  data_path: " + data)
    lines += ["  " + line for line in server.splitlines() if line.strip()]
    return "\n".join(lines) + "\n" + rest


@contextlib.contextmanager
def serving(wd, text, args=("-config", "server.yaml"), port=None, env=None):
    """Writes text (unless None) as wd/server.yaml, runs postern with args in
    wd (waiting for port when given) and yields it; on the way out a scenario
    that went well must end with status 0 on SIGINT, and the process never
    outlives it."""
    if text is not None:
        wd.write("server.yaml", text)
    p = Postern(list(args), wd.path, env)
    try:
        if port:
            wait_port(port)
        yield p
        check(p.interrupt() == 0, "exit status after SIGINT; stderr %r" % p.stderr()[-2000:])
    finally:
        p.kill()


def run(scenario, netns=None):
    """A scenario's whole main: netns "required" re-runs it in a private
    network namespace (skipping where that is impossible), "if-possible"
    does so when it can; then scenario(wd) runs with a scratch Workdir and
    "ok" is printed when it returns."""
    if netns == "required":
        in_private_netns()
    elif netns == "if-possible":
        isolate_if_possible()
    check(os.access(BIN, os.X_OK), "postern binary missing: " + BIN)
    with Workdir() as wd:
        scenario(wd)
    print("ok")


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %s:%d" % (host, port))


def refused(port, host="127.0.0.1"):
    """True when a connection to host:port is refused (a timeout is not a
    refusal: something may still hold the port)."""
    try:
        socket.create_connection((host, port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class Postern:
    """One postern process with stdout and stderr captured to files.
    wrapper, if given, is a command line that runs the binary (strace ...)."""

    def __init__(self, args, cwd, env=None, wrapper=None):
        self.cwd = cwd
        self.out_path = os.path.join(cwd, "postern.stdout")
        self.err_path = os.path.join(cwd, "postern.stderr")
        full_env = dict(os.environ)
        for key in list(full_env):
            if key.startswith(("MAILADMIN_", "MAILCONTROL_")):
                del full_env[key]
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            list(wrapper or []) + [BIN] + list(args), cwd=cwd, env=full_env,
            stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def logs(self):
        """Every JSON log line written so far, as dicts (other lines skipped)."""
        events = []
        with open(self.out_path, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
        return events

    def events(self, msg):
        return [e for e in self.logs() if e.get("msg") == msg]

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_event(self, msg, timeout=10.0, where=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.events(msg):
                if where is None or where(e):
                    return e
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r event within %.0fs; log:\n%s\nstderr:\n%s" % (
            msg, timeout, open(self.out_path).read()[-4000:], self.stderr()[-2000:]))

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("postern did not exit within %.0fs" % timeout)

    def interrupt(self, timeout=10.0):
        """SIGINT, then the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_postern(args, cwd, env=None, timeout=10.0):
    """Runs postern to completion: (status, stdout text, stderr text)."""
    p = Postern(args, cwd, env)
    status = p.wait_exit(timeout)
    with open(p.out_path, "rb") as f:
        out = f.read().decode("utf-8", "replace")
    return status, out, p.stderr()


class SMTPTranscript:
    """A raw SMTP conversation: send exact lines, read exact replies."""

    def __init__(self, host, port, timeout=10.0, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def cmd(self, line):
        """Sends one command line with CR LF and returns the whole reply."""
        self.send(line.encode() + b"\r\n" if isinstance(line, str) else line + b"\r\n")
        return self.reply()

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; partial %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def reply(self):
        """All lines of one reply (continuations have '-' after the code)."""
        lines = [self.line()]
        while len(lines[-1]) >= 4 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def closed(self, timeout=5.0):
        """True when the server closes the connection without further bytes."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


def in_private_netns():
    """Re-runs the calling scenario as root inside new network and mount
    namespaces with only loopback up, so it may bind port 25 on 127.0.0.x and
    point /etc/resolv.conf at its own DNS server. Skips when that is not
    possible here. Returns in the child; the parent exits with its status."""
    if os.environ.get("POSTERN_IN_NETNS") == "1":
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        skip("needs root and unshare for a private network namespace")
    env = dict(os.environ, POSTERN_IN_NETNS="1")
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("cannot create namespaces: " + probe.stderr.decode(errors="replace"))
    script = "ip link set lo up && exec \"$@\""
    status = subprocess.call(
        ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
         sys.executable] + sys.argv, env=env)
    sys.exit(status)


def isolate_if_possible():
    """Like in_private_netns(), but carries on in the host namespace where
    namespaces are not available, for scenarios that only want to keep fixed
    ports (postern -dev binds :2525) away from the rest of the machine."""
    if os.environ.get("POSTERN_IN_NETNS") == "1" or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode != 0:
        return
    in_private_netns()


def make_cert_pair(workdir, cn="mx.example.test"):
    """A self-signed P-256 pair made by openssl: workdir/cert.pem and
    workdir/key.pem. Skips the scenario when openssl is missing."""
    openssl = shutil.which("openssl")
    if not openssl:
        skip("openssl is not installed")
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", os.path.join(workdir, "key.pem"),
         "-out", os.path.join(workdir, "cert.pem"), "-days", "2", "-subj", "/CN=" + cn],
        check=True, capture_output=True)


def private_resolv_conf(workdir, nameserver="127.0.0.1"):
    """Inside in_private_netns(): bind-mounts a resolv.conf naming nameserver."""
    path = os.path.join(workdir, "resolv.conf")
    with open(path, "w") as f:
        f.write("nameserver %s\noptions timeout:1 attempts:1\n" % nameserver)
    subprocess.check_call(["mount", "--bind", path, "/etc/resolv.conf"])


# A private Postfix that relays to us: its own configuration and queue under
# a scratch folder. %(dir)s, %(hostname)s and %(relay_port)d are filled in.
POSTFIX_MAIN_CF = """compatibility_level = 3.6
queue_directory = %(dir)s/spool
data_directory = %(dir)s/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = %(hostname)s
mydestination =
relayhost = [127.0.0.1]:%(relay_port)d
smtp_tls_security_level = none
maillog_file_prefixes = %(dir)s
maillog_file = %(dir)s/maillog
alias_maps =
alias_database =
"""


class Postfix:
    """A private Postfix instance in folder that relays everything to
    127.0.0.1:relay_port, with Postfix's own services only: no SMTP
    listener unless start() is given one, nothing chrooted."""

    def __init__(self, folder, hostname, relay_port):
        self.dir = folder
        self.etc = os.path.join(folder, "etc")
        for sub in ("etc", "spool", "data"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        shutil.chown(os.path.join(folder, "data"), "postfix")
        self.hostname, self.relay_port = hostname, relay_port

    def start(self, main_cf_extra="", smtpd_port=None):
        """Writes main.cf (POSTFIX_MAIN_CF, then main_cf_extra) and master.cf
        (smtpd on 127.0.0.1:smtpd_port when given) and starts Postfix."""
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(POSTFIX_MAIN_CF % {"dir": self.dir, "hostname": self.hostname,
                                       "relay_port": self.relay_port} + main_cf_extra)
        with open("/etc/postfix/master.cf") as f:
            services = [l for l in f if l.strip() and not l.startswith(("#", "smtp      inet"))]
        if smtpd_port:
            services.append("127.0.0.1:%d inet n - n - - smtpd\n" % smtpd_port)
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.writelines(services)
        self.run("postconf", "-F", "*/*/chroot = n")
        self.run("postfix", "start")
        if smtpd_port:
            wait_port(smtpd_port)

    def run(self, tool, *args):
        out = subprocess.run([tool, "-c", self.etc] + list(args), capture_output=True,
                             text=True, timeout=60)
        check(out.returncode == 0, "%s %s: %s %s\n%s" % (tool, args, out.stdout, out.stderr,
                                                          self.log()))

    def send(self, sender, rcpt, message):
        """Submits message through this instance's sendmail."""
        out = subprocess.run(["sendmail", "-C", self.etc, "-f", sender, rcpt], input=message,
                             capture_output=True, timeout=60)
        check(out.returncode == 0, "sendmail: %r" % out.stderr)

    def log(self):
        path = os.path.join(self.dir, "maillog")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        subprocess.run(["postfix", "-c", self.etc, "stop"], capture_output=True, timeout=60)


# ---- Delivery scenarios: mail in, files and peers out ----------------------

def wait_for(pred, what, timeout=20.0, interval=0.05):
    """Polls pred until it returns something true; returns that value."""
    deadline = time.time() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.time() >= deadline:
            raise AssertionError("timed out after %.0fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def send_mail(port, mail_from, rcpts, raw, host="127.0.0.1", smtp=None):
    """One SMTP transaction through smtplib; returns the queue identifier from
    the "250 2.0.0 Queued as <id>" reply. raw is bytes with CR LF line ends and
    reaches the queue unchanged (smtplib dot-stuffs, the server unstuffs).
    Pass an open smtplib.SMTP as smtp to reuse a session."""
    import smtplib
    own = smtp is None
    s = smtp or smtplib.SMTP(host, port, timeout=30)
    try:
        if own:
            s.ehlo("client.test")
        code, resp = s.mail(mail_from)
        check(code == 250, "MAIL FROM: %d %r" % (code, resp))
        for rcpt in rcpts:
            code, resp = s.rcpt(rcpt)
            check(code == 250, "RCPT TO:<%s>: %d %r" % (rcpt, code, resp))
        code, resp = s.data(raw)
        check(code == 250, "DATA: %d %r" % (code, resp))
        text = resp.decode()
        check(text.startswith("2.0.0 Queued as "), "unexpected DATA reply %r" % text)
        return text[len("2.0.0 Queued as "):].strip()
    finally:
        if own:
            s.quit()


def queue_ids(queue_dir, state):
    """Identifiers with both files in one state directory, sorted."""
    d = os.path.join(queue_dir, state)
    names = os.listdir(d) if os.path.isdir(d) else []
    eml = {n[:-4] for n in names if n.endswith(".eml")}
    meta = {n[:-10] for n in names if n.endswith(".meta.json")}
    return sorted(eml & meta)


def queue_empty(queue_dir):
    """True when incoming, active and deferred hold no files at all."""
    for state in ("incoming", "active", "deferred"):
        d = os.path.join(queue_dir, state)
        if os.path.isdir(d) and os.listdir(d):
            return False
    return True


def read_meta(queue_dir, state, queue_id):
    with open(os.path.join(queue_dir, state, queue_id + ".meta.json"), "rb") as f:
        return json.loads(f.read())


def wait_record(queue_dir, state, queue_id, key, what, timeout=20.0):
    """The metadata of queue_id once it lies in state and carries key: a move
    lands the pair first and rewrites its record after, so the pair alone
    may still hold the record from before the move."""
    def ready():
        try:
            meta = read_meta(queue_dir, state, queue_id)
        except (OSError, ValueError):
            return None
        return meta if meta.get(key) else None
    return wait_for(ready, what, timeout=timeout)


def mailbox_dir(data_dir, address):
    local, domain = address.lower().rsplit("@", 1)
    return os.path.join(data_dir, "mailboxes", domain, local)


def mailbox_files(data_dir, address):
    """Every entry of a local mailbox directory (temporary files included)."""
    d = mailbox_dir(data_dir, address)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def peak_rss_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
