"""Start-up and shutdown of the real binary: flags and their exit statuses,
.env loading before the configuration is read, configuration errors as one
JSON log line, the state directories, and an orderly exit on SIGINT."""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

VALID = """server:
  hostname: mx.example.test
  listen: "127.0.0.1:%d"
  queue_path: /nonexistent/should-not-be-used/queue
  data_path: /nonexistent/should-not-be-used/data
domains:
  - name: example.test
    local_delivery: true
"""


def wait_for(pred, what, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def events(out, msg):
    found = []
    for line in out.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("msg") == msg:
            found.append(e)
    return found


def flag_statuses(wd):
    status, out, err = harness.run_postern([], wd.path)
    check(status == 2, "no flags: status %d" % status)
    lines = [l for l in out.splitlines() if l.strip()]
    check(len(lines) == 1 and len(events(out, "missing_flags")) == 1,
          "no flags: want exactly one missing_flags line, got %r" % out)
    check(events(out, "missing_flags")[0]["level"] == "ERROR", "missing_flags level")

    for args in (["-h"], ["--help"]):
        status, out, err = harness.run_postern(args, wd.path)
        check(status == 0, "%s: status %d" % (args, status))
        check("path to server.yaml" in err and "-dev" in err, "%s: usage missing: %r" % (args, err))
        check(out == "", "%s: nothing on stdout" % args)

    for args in (["-verbose"], ["-dev=maybe"], ["-config"]):
        status, out, err = harness.run_postern(args, wd.path)
        check(status == 2, "%s: status %d" % (args, status))
        check("path to server.yaml" in err, "%s: usage missing: %r" % (args, err))


def config_errors(wd):
    status, out, _ = harness.run_postern(["-config", wd.join("missing.yaml")], wd.path)
    check(status == 1, "missing config: status %d" % status)
    errs = events(out, "config_error")
    check(len(errs) == 1 and errs[0]["err"].startswith("read config: "),
          "missing config: %r" % out)

    bad = wd.write("bad.yaml", VALID % 2525 + "  - name: EXAMPLE.test\n")
    status, out, _ = harness.run_postern(["-config", bad], wd.path)
    check(status == 1, "invalid config: status %d" % status)
    errs = events(out, "config_error")
    check(len(errs) == 1 and errs[0]["err"] == 'duplicate domain "example.test"',
          "invalid config: %r" % out)


def dotenv(wd):
    with harness.Workdir() as sub:
        sub.write(".env", "MAILADMIN_X=" + "x" * 65536 + "\n")
        status, out, err = harness.run_postern(["-dev"], sub.path)
        check(status == 1, "long .env line: status %d" % status)
        check(err.startswith("dotenv: "), "long .env line: stderr %r" % err[:200])
        check(out == "", "long .env line: no log line expected, got %r" % out)

    # .env is read before the configuration: switching the admin console on
    # from it makes the built-in configuration fail its admin rules.
    with harness.Workdir() as sub:
        sub.write(".env", "# console\nMAILADMIN_ENABLED='true'\n")
        status, out, err = harness.run_postern(["-dev"], sub.path)
        check(status == 1, ".env admin switch: status %d" % status)
        errs = events(out, "config_error")
        check(len(errs) == 1 and
              errs[0]["err"] == "admin: username is required when admin UI is enabled",
              ".env admin switch: %r" % out)


def is_dir_0750(path):
    try:
        st = os.stat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and (st.st_mode & 0o777) == 0o750


def run_and_interrupt(wd, args):
    p = harness.Postern(args, wd.path)
    try:
        wait_for(lambda: is_dir_0750(wd.join("queue")) and is_dir_0750(wd.join("data")),
                 "queue and data directories", timeout=15.0)
        status = p.interrupt()
    finally:
        p.kill()
    check(status == 0, "%s: SIGINT gave status %d; stderr %r" % (args, status, p.stderr()))
    check(not p.events("smtpd_stopped"), "%s: no smtpd_stopped after SIGINT" % args)
    check(not p.events("config_error"), "%s: config_error" % args)
    return p


def dev_runs(wd):
    with harness.Workdir() as sub:
        run_and_interrupt(sub, ["-dev"])
    with harness.Workdir() as sub:
        # The file names directories that cannot be created; -dev replaces
        # them with ./queue and ./data and leaves the file as it was.
        text = VALID % harness.free_port()
        cfg = sub.write("server.yaml", text)
        p = run_and_interrupt(sub, ["-config", cfg, "-dev"])
        merges = p.events("dev_config_merge")
        check(len(merges) == 1 and merges[0]["hint"].startswith("-dev with -config"),
              "dev_config_merge missing")
        with open(cfg) as f:
            check(f.read() == text, "-dev changed the file on disk")


def scenario(wd):
    flag_statuses(wd)
    config_errors(wd)
    dotenv(wd)
    dev_runs(wd)


if __name__ == "__main__":
    # "-dev" alone listens on :2525; keep that away from whatever else runs here.
    harness.run(scenario, netns="if-possible")
