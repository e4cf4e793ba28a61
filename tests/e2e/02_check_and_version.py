"""postern -check and -version: a good file says "configuration ok" and
exits 0; a file with an unknown key still passes, with a warning naming the
key, its path and line; a file with a problem says it and exits 1 (its
unknown keys named too, first, also when the problem is a value of the
wrong type); a listen port out of range is a problem, a scan interval the
server would replace a warning naming the value used; nothing is bound and
no directory is made. At
start-up the same unknown key is a WARN config_unknown_key line, followed
by one features_on line naming the optional features that are on."""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

GOOD = """server:
  hostname: mx.example.test
  listen: "127.0.0.1:%(port)d"
  queue_path: ./queue
  data_path: ./data
  trace_headers: true
domains:
  - name: example.test
    local_delivery: true
"""
UNKNOWN = GOOD.replace("  trace_headers: true\n", "  trace_headers: true\n  bounce_notice: true\n") + \
    "mailboxes:\n  - address: a@example.test\n    local_inbox: true\n    fowrard_to: []\n"
BAD = UNKNOWN.replace("hostname: mx.example.test", "hostname: \"\"")


def run_check(wd, text):
    wd.write("check.yaml", text)
    return harness.run_postern(["-check", "-config", "check.yaml"], wd.path)


def scenario(wd):
    port = harness.free_port()
    # Held for the whole check: a -check that tried to bind would fail or
    # steal it; either way nothing else may listen meanwhile.
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))

    status, out, err = run_check(wd, GOOD % {"port": port})
    check((status, out, err) == (0, "configuration ok\n", ""), "good: %r" % ((status, out, err),))

    status, out, _ = run_check(wd, UNKNOWN % {"port": port})
    check(status == 0, "unknown keys: status %d\n%s" % (status, out))
    check(out == "warning: unknown key server.bounce_notice (line 7), ignored\n"
                 "warning: unknown key mailboxes[0].fowrard_to (line 14), ignored\n"
                 "configuration ok\n", "unknown keys: %r" % out)

    status, out, _ = run_check(wd, BAD % {"port": port})
    check(status == 1, "bad: status %d\n%s" % (status, out))
    check(out.endswith("problem: server.hostname is required\n") and
          "warning: unknown key server.bounce_notice (line 7)" in out, "bad: %r" % out)

    # A value of the wrong type stops the reading of its section, not the
    # listing of the unknown keys of the others.
    typed = UNKNOWN.replace("  trace_headers: true\n", "  trace_headers: maybe\n")
    status, out, _ = run_check(wd, typed % {"port": port})
    lines = out.splitlines()
    check(status == 1 and len(lines) == 3 and
          lines[0] == "warning: unknown key server.bounce_notice (line 7), ignored" and
          lines[1] == "warning: unknown key mailboxes[0].fowrard_to (line 14), ignored" and
          lines[2].startswith("problem: ") and "trace_headers" in lines[2], "typed: %r" % out)

    # What would fail only once the listener starts is a problem now; what
    # the server would quietly replace is a warning, before the verdict.
    status, out, _ = run_check(wd, GOOD.replace('"127.0.0.1:%(port)d"', '"127.0.0.1:99999"'))
    check((status, out) == (1, 'problem: server.listen: port 99999 out of range (0-65535) in '
                               '"127.0.0.1:99999"\n'), "port: %d %r" % (status, out))
    replaced = (UNKNOWN % {"port": port}).replace("  trace_headers: true\n",
                                                  "  trace_headers: true\n"
                                                  "  qmgr_scan_interval: 5 minutes\n")
    status, out, _ = run_check(wd, replaced)
    check((status, out) == (0, "warning: unknown key server.bounce_notice (line 8), ignored\n"
                               "warning: unknown key mailboxes[0].fowrard_to (line 15), ignored\n"
                               'warning: server.qmgr_scan_interval "5 minutes" is not a duration '
                               "(such as 30s or 5m); 2s is used\n"
                               "configuration ok\n"), "scan interval: %d %r" % (status, out))
    status, out, _ = run_check(wd, replaced.replace('hostname: mx.example.test', 'hostname: ""'))
    check(status == 1 and out.startswith("warning: unknown key") and
          '"5 minutes" is not a duration' in out and
          out.endswith("problem: server.hostname is required\n"), "both: %r" % out)

    status, out, _ = harness.run_postern(["-check", "-config", "missing.yaml"], wd.path)
    check(status == 1 and out.startswith("problem: read config: "), "missing: %r" % out)
    check(not os.path.exists(wd.join("queue")) and not os.path.exists(wd.join("data")),
          "-check made the state directories")
    holder.close()

    status, out, _ = harness.run_postern(["-version"], wd.path)
    check(status == 0 and out.startswith("postern ") and out.count("\n") == 1,
          "version: %d %r" % (status, out))

    # Started for real, the same file names its unknown keys in the log and
    # says which features are on.
    with harness.serving(wd, UNKNOWN % {"port": port}, port=port) as p:
        warnings = p.events("config_unknown_key")
        check([(w["key"], w["path"], w["line"]) for w in warnings] ==
              [("bounce_notice", "server.bounce_notice", 7),
               ("fowrard_to", "mailboxes[0].fowrard_to", 14)], "warnings %r" % warnings)
        check([w["level"] for w in warnings] == ["WARN", "WARN"], "levels %r" % warnings)
        features = p.wait_event("features_on")
        check(features["features"] == "trace_headers", "features %r" % features)


if __name__ == "__main__":
    harness.run(scenario)
