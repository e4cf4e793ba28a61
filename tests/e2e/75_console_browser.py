"""The admin console in a real browser: Debian's Chromium driven by
playwright-core (tests/e2e/browser/console.mjs) against the real binary in
development mode with the full console, so forwards land in the fake
outbox. Screenshots of every page go to <build>/console-screenshots/.
Fails when chromium, node or the browser test's node_modules are missing:
scripts/deps.sh installs them on every machine (Debian's Node 18 where there
is none), so a skip here would only hide a broken setup. POSTERN_NODE names
another node binary to run it with."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, USER, admin  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


def scenario(wd):
    node = os.environ.get("POSTERN_NODE") or shutil.which("node")
    check(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/deps.sh)")
    check(node and os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")),
          "node or playwright-core is missing (scripts/deps.sh installs them)")
    shots = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "console-screenshots")
    smtp, http = harness.free_port(), harness.free_port()
    # No directories: -dev puts them under the working directory.
    text = harness.config(smtp, "qmgr_scan_interval: 200ms", harness.ONE_MAILBOX + admin(http),
                          queue=None, data=None)
    with harness.serving(wd, text, ["-dev", "-config", "server.yaml"]) as p:
        p.wait_event("admin_http_listen")
        harness.wait_port(http)
        harness.wait_port(smtp)
        env = dict(os.environ, CONSOLE_URL="http://127.0.0.1:%d" % http,
                   SMTP_PORT=str(smtp), ADMIN_USER=USER, ADMIN_PASSWORD=PASSWORD,
                   SHOTS_DIR=shots, HOME=wd.path)
        run = subprocess.run([node, os.path.join(BROWSER_DIR, "console.mjs")], env=env,
                             cwd=BROWSER_DIR, capture_output=True, text=True, timeout=240)
        check(run.returncode == 0, "browser test failed:\n%s\n%s\nlog tail:\n%s" % (
            run.stdout[-3000:], run.stderr[-3000:], open(p.out_path).read()[-3000:]))


if __name__ == "__main__":
    harness.run(scenario)
