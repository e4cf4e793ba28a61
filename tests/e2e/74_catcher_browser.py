"""The catcher's pages in a real browser: Debian's Chromium driven by
playwright-core (tests/e2e/browser/catcher.mjs) against the real binary
with the development configuration make run ships (ports moved to free
ones). Screenshots go to <build>/catcher-screenshots/. Fails when chromium,
node or the browser test's node_modules are missing (scripts/deps.sh
installs them). POSTERN_NODE names another node binary to run it with."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
SOURCE = os.environ.get("POSTERN_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))


def scenario(wd):
    node = os.environ.get("POSTERN_NODE") or shutil.which("node")
    check(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/deps.sh)")
    check(node and os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")),
          "node or playwright-core is missing (scripts/deps.sh installs them)")
    shots = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "catcher-screenshots")
    smtp, http = harness.free_port(), harness.free_port()
    with open(os.path.join(SOURCE, "dev", "catcher.yaml")) as f:
        text = f.read()
    text = text.replace("127.0.0.1:2525", "127.0.0.1:%d" % smtp)
    text = text.replace("127.0.0.1:8025", "127.0.0.1:%d" % http)
    with harness.serving(wd, text) as p:
        p.wait_event("admin_http_listen")
        harness.wait_port(http)
        harness.wait_port(smtp)
        env = dict(os.environ, CATCHER_URL="http://127.0.0.1:%d" % http,
                   SMTP_PORT=str(smtp), SHOTS_DIR=shots, HOME=wd.path)
        run = subprocess.run([node, os.path.join(BROWSER_DIR, "catcher.mjs")], env=env,
                             cwd=BROWSER_DIR, capture_output=True, text=True, timeout=240)
        check(run.returncode == 0, "browser test failed:\n%s\n%s\nlog tail:\n%s" % (
            run.stdout[-3000:], run.stderr[-3000:], open(p.out_path).read()[-3000:]))
        print(run.stdout.strip())


if __name__ == "__main__":
    harness.run(scenario)
