"""postern -dev with nothing else accepts mail on port 2525 into its own
./queue directory. Run in a private network namespace, since 2525 is a
fixed port that other scenarios must not race for."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402


def scenario(wd):
    with harness.serving(wd, None, ["-dev"]) as p:
        e = p.wait_event("smtpd_listening")
        check(e["role"] == "mta" and e["addr"] == ":2525", "dev listener %r" % e)
        harness.wait_port(2525)
        s = smtplib.SMTP("127.0.0.1", 2525, timeout=30)
        code, banner = s.ehlo("dev.test")
        check(code == 250 and banner.startswith(b"localhost greets dev.test"),
              "EHLO %r" % banner)
        raw = b"Subject: dev\r\n\r\nhello from the dev client\r\n"
        refused = s.sendmail("me@elsewhere.test", ["postmaster@localhost"], raw)
        check(refused == {}, "sendmail refused %r" % refused)
        s.quit()
        accepted = p.wait_event("message_accepted")
        queue_id = accepted["queue_id"]
        paths = [wd.join("queue", state, queue_id + ".eml")
                 for state in ("incoming", "active", "deferred")]
        paths.append(wd.join("data", "mailboxes", "localhost", "postmaster", queue_id + ".eml"))
        # A queue manager, if one runs, may be moving it: look a few times.
        stored = None
        for _ in range(100):
            for path in paths:
                try:
                    with open(path, "rb") as f:
                        stored = f.read()
                    break
                except FileNotFoundError:
                    continue
            if stored is not None:
                break
            time.sleep(0.05)
        check(stored == raw, "message %s not in ./queue nor delivered intact" % queue_id)


if __name__ == "__main__":
    harness.run(scenario, netns="required")
