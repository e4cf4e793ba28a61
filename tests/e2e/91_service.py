"""The Debian package on a machine run by systemd. Installing it creates the
postern user, makes it the machine's sendmail and enables nothing; the
enabled service runs as that user with no capability but binding low ports,
takes a message on port 25 and delivers it to a mailbox; the control API,
switched on through the unit's environment file, saves a changed
configuration in place, which the running service then applies; the service
may write its configuration and state directories and nothing else; stopping
it is an orderly exit; a purge keeps the mail.

systemd runs as PID 1 of a throw-away container: new PID, mount, cgroup, UTS
and IPC namespaces over a copy-on-write view of this machine's root, in the
scenario's private network namespace. Where systemd cannot boot that way (no
root, no overlayfs, no cgroup2) the scenario is skipped and says why."""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

CAP_NET_BIND_SERVICE = 1 << 10
API = "http://127.0.0.1:8081"
TOKEN = "e2e-control-token"

# Runs as root inside the new namespaces: builds the container's root and
# hands over to systemd. $1 is the scenario's scratch directory.
BOOT = r"""set -e
W=$1
mkdir -p $W/fs
mount -t tmpfs tmpfs $W/fs
mkdir -p $W/fs/upper $W/fs/work $W/fs/root
mount -t overlay overlay -o lowerdir=/,upperdir=$W/fs/upper,workdir=$W/fs/work $W/fs/root
R=$W/fs/root
mount -t proc proc $R/proc
mount -t sysfs sysfs $R/sys
mount -t cgroup2 cgroup2 $R/sys/fs/cgroup
mount --rbind /dev $R/dev
touch $W/console.log
mount --bind $W/console.log $R/dev/console
mount -t tmpfs tmpfs $R/run
mount -t tmpfs tmpfs $R/tmp
printf '[Unit]\nDescription=postern scenario\n' > $R/etc/systemd/system/postern-e2e.target
# pivot_root, not chroot: a process that enters one of the container's mount
# namespaces (nsenter -m) must land in the container's root, never the host's.
mkdir -p $R/oldroot
cd $R
pivot_root . oldroot
cd /
umount -l /oldroot
exec /usr/bin/env -i container=postern-e2e /lib/systemd/systemd --system --unit=postern-e2e.target
"""


def cgroup2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                return fields[4]
    return None


class Container:
    """systemd as PID 1 over an overlay of /. Everything it writes lives in a
    tmpfs that disappears with it."""

    def __init__(self, wd):
        self.wd = wd
        self.pid1 = None
        root = cgroup2_mount()
        if not root or not os.path.exists("/lib/systemd/systemd"):
            harness.skip("no cgroup2 hierarchy or no systemd binary")
        self.cgroup = os.path.join(root, "postern-e2e-%d" % os.getpid())
        os.mkdir(self.cgroup)
        boot = wd.write("boot.sh", BOOT)
        libc = ctypes.CDLL(None, use_errno=True)
        cgroup_procs = os.path.join(self.cgroup, "cgroup.procs")

        def enter():
            # The container's cgroup namespace is rooted at a cgroup of its
            # own, so its units never meet anyone else's; and unshare dies
            # with this scenario, taking PID 1 with it (--kill-child).
            with open(cgroup_procs, "w") as f:
                f.write(str(os.getpid()))
            libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--cgroup", "--uts",
             "--ipc", "--propagation", "private", "sh", boot, wd.path],
            preexec_fn=enter, stdout=open(wd.join("boot.out"), "wb"), stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        state = ""
        while time.time() < deadline and self.proc.poll() is None:
            self.pid1 = self.pid1 or self._child()
            if self.pid1 and os.path.exists(self.path("/run/systemd/private")):
                state = self.run("systemctl", "is-system-running").stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        why = open(wd.join("boot.out")).read()[-1500:]
        if os.path.exists(wd.join("console.log")):
            why += open(wd.join("console.log")).read()[-1500:]
        self.close()
        harness.skip("systemd did not boot in a container here (state %r): %s" % (state, why))

    def _child(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def path(self, p):
        """A path of the container as this process can read it."""
        return "/proc/%d/root%s" % (self.pid1, p)

    def run(self, *cmd, timeout=120):
        return subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "-r", "-w"] + list(cmd),
            capture_output=True, text=True, timeout=timeout)

    def ok(self, *cmd, timeout=120):
        run = self.run(*cmd, timeout=timeout)
        check(run.returncode == 0, "%s: %d\n%s%s%s" % (
            " ".join(cmd), run.returncode, run.stdout, run.stderr, self.journal()))
        return run.stdout

    def journal(self):
        if not self.pid1:
            return ""
        run = self.run("journalctl", "-u", "postern", "--no-pager", "-o", "cat", timeout=30)
        return "\njournal of postern:\n" + run.stdout[-3000:]

    def journal_mentions(self, text):
        run = self.run("journalctl", "-u", "postern", "--no-pager", "-o", "cat", timeout=30)
        return text in run.stdout.replace(" ", "")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        # PID 1 and its namespace go with unshare; its cgroups can be
        # removed once the kernel has reaped every member.
        deadline = time.time() + 10
        while os.path.isdir(self.cgroup) and time.time() < deadline:
            for dirpath, _, _ in sorted(os.walk(self.cgroup), key=lambda w: -len(w[0])):
                try:
                    os.rmdir(dirpath)
                except OSError:
                    pass
            time.sleep(0.1)


def status_fields(path):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def installed(box, deb):
    # The container has a /tmp of its own, and the checkout may live under
    # the host's: hand the package over through the container's own disk.
    inside = "/var/tmp/" + os.path.basename(deb)
    shutil.copyfile(deb, box.path(inside))
    # The package is the machine's mail transport agent and conflicts with
    # any other: apt would remove the one installed (here the Postfix the
    # test tools came with); dpkg alone needs that done first.
    if box.run("dpkg-query", "-W", "postfix").returncode == 0:
        box.ok("dpkg", "--remove", "--force-depends", "postfix", timeout=300)
    box.ok("dpkg", "-i", inside)
    for link in ("/usr/sbin/sendmail", "/usr/bin/mailq"):
        target = box.ok("readlink", "-f", link).strip()
        check(target == "/usr/sbin/postern", "%s leads to %r, not postern" % (link, target))
    user = box.ok("getent", "passwd", "postern").strip().split(":")
    check(user[5] == "/var/lib/postern" and user[6].endswith("nologin"), "postern user %r" % user)
    uid, gid = int(user[2]), int(user[3])
    st = os.stat(box.path("/etc/postern"))
    check((st.st_uid, st.st_gid, st.st_mode & 0o777) == (uid, gid, 0o750),
          "/etc/postern owner/mode %r" % ((st.st_uid, st.st_gid, oct(st.st_mode)),))
    for question, want in (("is-enabled", "disabled"), ("is-active", "inactive")):
        got = box.run("systemctl", question, "postern").stdout.strip()
        check(got == want, "after installing: %s says %r, want %r" % (question, got, want))
    verify = box.run("systemd-analyze", "verify", "/usr/lib/systemd/system/postern.service")
    check(verify.returncode == 0 and "postern" not in verify.stderr,
          "systemd-analyze verify: %s" % verify.stderr)
    return uid, gid


def started(box, uid):
    # As the README says: the example as the configuration, then enable.
    box.ok("install", "-o", "postern", "-g", "postern", "-m", "0640",
           "/etc/postern/server.yaml.example", "/etc/postern/server.yaml")
    box.ok("sh", "-c", "umask 077 && printf 'MAILCONTROL_ENABLED=true\\nMAILCONTROL_TOKEN=%s\\n' "
           "> /etc/postern/postern.env" % TOKEN)
    box.ok("systemctl", "enable", "--now", "postern")
    try:
        harness.wait_port(25, timeout=20)
    except AssertionError as e:
        raise AssertionError(str(e) + box.journal())
    main_pid = box.ok("systemctl", "show", "-p", "MainPID", "--value", "postern").strip()
    status = status_fields(box.path("/proc/%s/status" % main_pid))
    check(status["Uid"] == [str(uid)] * 4, "service runs with Uid %r" % status["Uid"])
    for cap in ("CapEff", "CapPrm", "CapBnd"):
        check(int(status[cap][0], 16) == CAP_NET_BIND_SERVICE, "%s %s" % (cap, status[cap][0]))
    check(status["NoNewPrivs"] == ["1"], "NoNewPrivs %r" % status["NoNewPrivs"])
    return main_pid


def delivers(box, uid, rcpt="alice@example.com"):
    raw = (b"From: <sender@elsewhere.test>\r\nTo: <" + rcpt.encode() + b">\r\n"
           b"Subject: through the service\r\n\r\nbody line\r\n")
    queue_id = harness.send_mail(25, "sender@elsewhere.test", [rcpt], raw)
    # The example keeps mailboxes as Maildirs: the copy appears in new/.
    mailbox = os.path.join(box.path(harness.mailbox_dir("/var/lib/postern", rcpt)),
                           "Maildir", "new")
    names = harness.wait_for(lambda: os.path.isdir(mailbox) and os.listdir(mailbox),
                             "the message in %s's mailbox%s" % (rcpt, box.journal()))
    path = os.path.join(mailbox, names[0])
    with open(path, "rb") as f:
        check(f.read().endswith(raw), "stored message differs")
    check(os.stat(path).st_uid == uid, "mailbox file not owned by postern")
    harness.wait_for(lambda: harness.queue_empty(box.path("/var/lib/postern/queue")),
                     "an empty queue")
    # journald may take a moment to store what the service wrote.
    harness.wait_for(lambda: box.journal_mentions('"queue_id":"%s"' % queue_id),
                     "the journal's JSON lines naming %s%s" % (queue_id, box.journal()))


def api(method, path, body=None):
    req = urllib.request.Request(API + path, method=method, data=body,
                                 headers={"Authorization": "Bearer " + TOKEN})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")


def reconfigured(box, uid):
    """The control API (on through the environment file) saves changes into
    /etc/postern/server.yaml past ProtectSystem=strict; after an apply the
    running service delivers for the new domain."""
    harness.wait_port(8081, timeout=10)
    before = os.stat(box.path("/etc/postern/server.yaml")).st_ino
    status, reply = api("PUT", "/v1/domains/example.net", b'{"localDelivery":true}')
    check(status == 200, "domain upsert: %d %r%s" % (status, reply, box.journal()))
    status, reply = api("PUT", "/v1/mailboxes/carol@example.net", b'{"deliveryMode":"local_inbox"}')
    check(status == 200, "mailbox upsert: %d %r" % (status, reply))
    path = box.path("/etc/postern/server.yaml")
    st = os.stat(path)
    check(st.st_ino != before, "server.yaml was not replaced by a new file")
    check((st.st_uid, st.st_mode & 0o777) == (uid, 0o640), "saved server.yaml owner/mode")
    with open(path) as f:
        check("carol@example.net" in f.read(), "the saved configuration lacks the new mailbox")
    check(sorted(os.listdir(box.path("/etc/postern"))) ==
          ["postern.env", "server.yaml", "server.yaml.example"],
          "left in /etc/postern: %r" % os.listdir(box.path("/etc/postern")))
    status, reply = api("POST", "/v1/runtime/apply")
    check(status == 202, "apply: %d %r" % (status, reply))
    delivers(box, uid, "carol@example.net")
    # The example switches the queue routes on; the service may read its queue.
    status, reply = api("GET", "/v1/queue")
    check(status == 200 and reply["total"] == 0 and reply["messages"] == [],
          "queue listing: %d %r" % (status, reply))


def sandboxed(box, main_pid, uid, gid):
    """The service's own mount namespace: read-only but for the configuration
    directory and the state directory, even to root; and there the service's
    user can save server.yaml the way the console does, through a temporary
    file renamed over it."""
    as_root = ("for p in /etc /usr /var /var/lib; do "
               "  if touch $p/postern-probe 2>/dev/null; then echo wrote $p; exit 1; fi; done; "
               "touch /etc/postern/probe /var/lib/postern/probe; "
               "rm /etc/postern/probe /var/lib/postern/probe")
    box.ok("nsenter", "-t", main_pid, "-m", "-r", "sh", "-c", as_root)
    save = ("set -e; cd /etc/postern; cp server.yaml server.yaml.tmp; "
            "echo '# saved' >> server.yaml.tmp; mv server.yaml.tmp server.yaml")
    box.ok("nsenter", "-t", main_pid, "-m", "-r", "-S", str(uid), "-G", str(gid), "sh", "-c", save)
    st = os.stat(box.path("/etc/postern/server.yaml"))
    check(st.st_uid == uid, "the rewritten configuration is not the service's")


def stops(box):
    box.ok("systemctl", "stop", "postern")
    shown = dict(line.split("=", 1) for line in box.ok(
        "systemctl", "show", "-p", "ActiveState,Result,ExecMainCode,ExecMainStatus",
        "postern").split())
    # ExecMainCode 1 is CLD_EXITED: the server ended itself on SIGINT.
    want = {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
            "ExecMainStatus": "0"}
    check(shown == want, "after stop: %r, want %r%s" % (shown, want, box.journal()))


def purged(box):
    # The mail programs that need some mail transport agent (bsd-mailx for
    # the sendmail scenario) would keep dpkg from removing the only one.
    box.ok("dpkg", "--purge", "--force-depends", "postern")
    check(not os.path.exists(box.path("/usr/lib/systemd/system/postern.service")), "unit left")
    check(not os.path.exists(box.path("/etc/systemd/system/multi-user.target.wants/postern.service")),
          "enablement left after purge")
    check(harness.mailbox_files(box.path("/var/lib/postern"), "alice@example.com"),
          "a purge deleted mail")


def main():
    harness.in_private_netns()
    harness.make("deb")
    debs = sorted(n for n in os.listdir(harness.BUILD) if n.startswith("postern_") and n.endswith(".deb"))
    check(debs, "make deb left no package in " + harness.BUILD)
    deb = os.path.join(harness.BUILD, debs[-1])
    with harness.Workdir() as wd:
        box = Container(wd)
        try:
            uid, gid = installed(box, deb)
            main_pid = started(box, uid)
            delivers(box, uid)
            reconfigured(box, uid)
            sandboxed(box, main_pid, uid, gid)
            stops(box)
            purged(box)
        finally:
            box.close()
    print("ok")


if __name__ == "__main__":
    main()
