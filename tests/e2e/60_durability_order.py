"""Durability order, seen from outside: the real binary runs under strace
while messages are received and stored in local mailboxes. From the trace,
for every message: the "250 ... Queued as <id>" reply leaves for the client
only after both queue files were flushed, renamed into place and the
incoming directory flushed; and no queue file of the message is removed
before its mailbox file was flushed, renamed into place and the mailbox
directory flushed. A flush counts for a rename only if it began after it,
since directory flushes are shared between threads. A SIGKILL leaves the
page cache intact, so the crash test cannot see a missing flush; this test
can."""
import os
import re
import signal
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402


SYSCALLS = ("openat,write,writev,fsync,fdatasync,rename,renameat,renameat2,"
            "unlink,unlinkat,sendto,sendmsg")

# "123 fsync(7</q/x.tmp>) = 0", "123 fsync(7</q/x.tmp> <unfinished ...>",
# "123 <... fsync resumed>) = 0"; strace -f writes the pid first.
CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$")
RESULT = re.compile(r"\)\s+=\s+(-?\d+)")


class Call:
    def __init__(self, pid, name, args, start):
        self.pid, self.name, self.args, self.start = pid, name, args, start
        self.end = None
        self.ok = False


def parse(path):
    """Every traced call with the line numbers where it began and ended."""
    calls, pending = [], {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f):
            line = line.rstrip("\n")
            m = RESUMED.match(line)
            if m:
                call = pending.pop(m.group(1), None)
                if call is not None:
                    call.args += m.group(3)
                    r = RESULT.search(m.group(3))
                    call.end, call.ok = n, bool(r) and int(r.group(1)) >= 0
                continue
            m = CALL.match(line)
            if not m:
                continue
            call = Call(m.group(1), m.group(2), m.group(3), n)
            calls.append(call)
            if line.endswith("<unfinished ...>"):
                pending[call.pid] = call
            else:
                r = RESULT.search(line)
                call.end, call.ok = n, bool(r) and int(r.group(1)) >= 0
    return calls


def synced(calls, path_suffix, before, after=-1):
    """The end of the last successful flush of a descriptor whose path ends
    in path_suffix that began after line `after` and finished before line
    `before`, or None. Flushes of a directory are shared between threads, so
    only one that began after a rename can vouch for it."""
    ends = []
    for c in calls:
        if c.name not in ("fsync", "fdatasync") or not c.ok or c.end is None or c.end >= before:
            continue
        if c.start <= after:
            continue
        fd = re.match(r"\d+<([^>]*)>", c.args)
        if fd and fd.group(1).endswith(path_suffix):
            ends.append(c.end)
    return max(ends) if ends else None


def renamed(calls, old, new, dir_suffix, before):
    """The end of a successful rename of old to new inside a directory whose
    path ends in dir_suffix, finished before line `before`, or None."""
    for c in calls:
        if c.name not in ("rename", "renameat", "renameat2") or not c.ok or c.end >= before:
            continue
        names = re.findall(r'"([^"]*)"', c.args)
        dirs = re.findall(r"\d+<([^>]*)>", c.args)
        if len(names) != 2 or not names[0].endswith(old) or not names[1].endswith(new):
            continue
        where = dirs[0] if dirs else os.path.dirname(names[0])
        if where.endswith(dir_suffix):
            return c.end
    return None


def child_of(pid):
    """The process id of pid's child, from /proc."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            return int(entry)
    return None


def unlinked(call):
    """The path an unlink or unlinkat call removed."""
    names = re.findall(r'"([^"]*)"', call.args)
    if not names:
        return None
    m = re.match(r"\d+<([^>]*)>", call.args)
    if call.name == "unlinkat" and m and not names[0].startswith("/"):
        return os.path.join(m.group(1), names[0])
    return names[0]


def require(value, what):
    check(value is not None, what)
    return value


def main():
    strace = shutil.which("strace")
    if not strace:
        harness.skip("strace not installed")
    probe = subprocess.run([strace, "-f", "-o", "/dev/null", "true"], capture_output=True)
    if probe.returncode != 0:
        harness.skip("strace cannot trace here: " + probe.stderr.decode(errors="replace"))
    with harness.Workdir() as wd:
        port = harness.free_port()
        wd.write("server.yaml", harness.config(port, "qmgr_scan_interval: 100ms", harness.TEAM,
                                              queue=wd.join("queue"), data=wd.join("data")))
        trace = wd.join("trace.txt")
        wrapper = [strace, "-f", "-qq", "-y", "-s", "300", "-e", "trace=" + SYSCALLS,
                   "-o", trace]
        p = harness.Postern(["-config", "server.yaml"], wd.path, wrapper=wrapper)
        ids = {}
        try:
            harness.wait_port(port, timeout=30)
            ids[harness.send_mail(port, "alice@example.org", ["bob@example.test"],
                                  b"Subject: one\r\n\r\nfirst\r\n")] = ["bob"]
            ids[harness.send_mail(port, "alice@example.org", ["team@example.test"],
                                  b"Subject: two\r\n\r\nsecond\r\n")] = ["bob", "carol"]
            ids[harness.send_mail(port, "", ["carol@example.test", "bob@example.test"],
                                  b"Subject: three\r\n\r\nthird\r\n")] = ["carol", "bob"]
            queue = wd.join("queue")
            harness.wait_for(lambda: harness.queue_empty(queue), "the queue to drain", timeout=60)
            # Interrupt postern itself; strace ends with it.
            child = child_of(p.proc.pid)
            check(child, "postern runs under strace")
            os.kill(child, signal.SIGINT)
            p.wait_exit(30)
        finally:
            p.kill()

        calls = parse(trace)
        check(len(calls) > 20, "the trace holds the calls (%d)" % len(calls))
        for qid, boxes in ids.items():
            sends = [c for c in calls if c.name in ("sendto", "sendmsg", "write", "writev")
                     and ("Queued as " + qid) in c.args]
            check(len(sends) == 1, "one reply names %s, got %d" % (qid, len(sends)))
            acked = sends[0].start
            incoming = "/queue/incoming"
            for name in (qid + ".eml", qid + ".meta.json"):
                require(synced(calls, incoming + "/" + name + ".tmp", acked),
                        "%s flushed before its 250" % name)
            landed = max(require(renamed(calls, name + ".tmp", name, incoming, acked),
                                 "%s renamed into incoming before its 250" % name)
                         for name in (qid + ".eml", qid + ".meta.json"))
            require(synced(calls, incoming, acked, after=landed),
                    "incoming flushed after both renames and before the 250 of %s" % qid)

            removals = [c for c in calls if c.name in ("unlink", "unlinkat") and
                        unlinked(c) in (wd.join("queue", "active", qid + ".eml"),
                                        wd.join("queue", "active", qid + ".meta.json"))]
            check(removals, "the queue files of %s were removed" % qid)
            removed = min(c.start for c in removals)
            for box in boxes:
                mailbox = "/data/mailboxes/example.test/" + box
                require(synced(calls, mailbox + "/" + qid + ".eml.tmp", removed),
                        "%s's copy of %s flushed before the queue files went" % (box, qid))
                stored = require(renamed(calls, qid + ".eml.tmp", qid + ".eml", mailbox, removed),
                                 "%s's copy of %s renamed before the queue files went" % (box, qid))
                require(synced(calls, mailbox, removed, after=stored),
                        "%s flushed after the rename of %s and before its queue files went"
                        % (box, qid))
        print("checked %d messages in %d traced calls" % (len(ids), len(calls)))


if __name__ == "__main__":
    main()
