"""The console's DNS page with its live check, in Debian's Chromium driven
by playwright-core (tests/e2e/browser/dnscheck.mjs), against a loopback
dnsmasq in a private network namespace that publishes the domain's MX, the
record of its first DKIM key (made here with openssl), the suggested SPF
record beside an old one, and no DMARC record. The browser makes a second
key from the domain's row, sees the plain checklist, asks for the live
check and reads the verdicts: published, missing, and for SPF different
with the two-records finding. The live page's screenshot goes to
<build>/console-screenshots/dnssetup_live.png. Like the other browser
scenario it fails when chromium, node or the browser test's node_modules
are missing (scripts/deps.sh installs them); POSTERN_NODE names another
node binary to run it with."""
import base64
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import mxlab  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD, USER, admin  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
DOMAIN = "shop.test"
SELECTOR = "first"


def scenario(wd):
    node = os.environ.get("POSTERN_NODE") or shutil.which("node")
    check(os.path.exists("/usr/bin/chromium"), "chromium is not installed (scripts/deps.sh)")
    check(node and os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")),
          "node or playwright-core is missing (scripts/deps.sh installs them)")
    shots = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "console-screenshots")
    key = wd.join("first.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-out", key], check=True,
                   capture_output=True)
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                            check=True, capture_output=True).stdout[-32:]
    record = "v=DKIM1; k=ed25519; p=" + base64.b64encode(public).decode()
    smtp, http = harness.free_port(), harness.free_port()
    rest = ("domains:\n  - name: %s\n    local_delivery: true\n    dkim:\n"
            "      selector: %s\n      key_file: %s\n      algorithm: ed25519\n"
            "mailboxes:\n  - address: anna@%s\n    local_inbox: true\n"
            % (DOMAIN, SELECTOR, key, DOMAIN)) + admin(http)
    text = harness.config(smtp, "qmgr_scan_interval: 200ms", rest, hostname="mx.shop.test")
    with mxlab.Lab(wd.path) as lab:
        lab.dns(mx=[(DOMAIN, "mx.shop.test", 10)], hosts=[("mx.shop.test", "127.0.0.80")],
                extra=["--txt-record=%s._domainkey.%s,%s" % (SELECTOR, DOMAIN, record),
                       "--txt-record=%s,v=spf1 a -all" % DOMAIN,
                       "--txt-record=%s,v=spf1 mx -all" % DOMAIN])
        with harness.serving(wd, text, port=smtp) as p:
            p.wait_event("admin_http_listen")
            harness.wait_port(http)
            env = dict(os.environ, CONSOLE_URL="http://127.0.0.1:%d" % http, ADMIN_USER=USER,
                       ADMIN_PASSWORD=PASSWORD, SHOTS_DIR=shots, HOME=wd.path, DOMAIN=DOMAIN,
                       PUBLISHED_SELECTOR=SELECTOR)
            run = subprocess.run([node, os.path.join(BROWSER_DIR, "dnscheck.mjs")], env=env,
                                 cwd=BROWSER_DIR, capture_output=True, text=True, timeout=240)
            check(run.returncode == 0, "browser test failed:\n%s\n%s\nlog tail:\n%s" % (
                run.stdout[-3000:], run.stderr[-3000:], open(p.out_path).read()[-3000:]))
            check(os.path.exists(os.path.join(shots, "dnssetup_live.png")), "no screenshot")


if __name__ == "__main__":
    harness.run_with_dns(scenario)
