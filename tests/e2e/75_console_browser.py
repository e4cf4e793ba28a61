"""The admin console in a real browser: Debian's Chromium driven by
playwright-core (tests/e2e/browser/console.mjs) against the real binary in
development mode with the full console, so forwards land in the fake
outbox. Screenshots of every page go to <build>/console-screenshots/.
Skips when chromium, node or the browser test's node_modules are missing."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

PASSWORD = "browser secret"
# bcrypt (cost 4) of PASSWORD.
PASSWORD_HASH = "$2b$04$Y0VZeM/aZyfK7BlicNQLp.TIgsvO0VDAW1lBc1gaFWEG0OtTTMMZy"

CONFIG = """server:
  hostname: mx.example.test
  listen: "127.0.0.1:%(smtp)d"
  qmgr_scan_interval: 200ms
domains:
  - name: example.test
    local_delivery: true
mailboxes:
  - address: postmaster@example.test
    local_inbox: true
admin:
  enabled: true
  listen_http: "127.0.0.1:%(http)d"
  username: admin
  password_hash: "%(hash)s"
"""


def main():
    browser_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
    node = shutil.which("node")
    if not os.path.exists("/usr/bin/chromium"):
        harness.skip("chromium is not installed")
    if not node or not os.path.isdir(os.path.join(browser_dir, "node_modules", "playwright-core")):
        harness.skip("node or playwright-core is missing (scripts/deps.sh installs them)")
    shots = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "console-screenshots")
    with harness.Workdir() as wd:
        smtp, http = harness.free_port(), harness.free_port()
        wd.write("server.yaml", CONFIG % {"smtp": smtp, "http": http, "hash": PASSWORD_HASH})
        p = harness.Postern(["-dev", "-config", "server.yaml"], wd.path)
        try:
            p.wait_event("admin_http_listen")
            harness.wait_port(http)
            harness.wait_port(smtp)
            env = dict(os.environ, CONSOLE_URL="http://127.0.0.1:%d" % http,
                       SMTP_PORT=str(smtp), ADMIN_USER="admin", ADMIN_PASSWORD=PASSWORD,
                       SHOTS_DIR=shots, HOME=wd.path)
            run = subprocess.run([node, os.path.join(browser_dir, "console.mjs")], env=env,
                                 cwd=browser_dir, capture_output=True, text=True, timeout=240)
            check(run.returncode == 0, "browser test failed:\n%s\n%s\nlog tail:\n%s" % (
                run.stdout[-3000:], run.stderr[-3000:], open(p.out_path).read()[-3000:]))
            check(p.interrupt() == 0, "exit status after SIGINT")
        finally:
            p.kill()
    print("ok")


if __name__ == "__main__":
    main()
