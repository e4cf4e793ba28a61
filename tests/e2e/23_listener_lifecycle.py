"""The listeners' life in the real binary: SIGINT closes every listener and
ends the process with status 0 even while a session is open; a listener that
cannot bind its address (a port already taken) ends the process with status
1 through "smtpd_stopped" with the bind error, also when two roles ask for
the same address, so a supervisor sees the failure."""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

def config(mta, submission):
    return harness.config(mta, 'submission_listen: "%s"' % submission, harness.LOCAL_DOMAIN)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def interrupt_closes_listeners():
    with harness.Workdir() as wd:
        mta, sub = harness.free_port(), harness.free_port()
        with harness.serving(wd, config(mta, "127.0.0.1:%d" % sub)) as p:
            p.wait_event("smtpd_listening", where=lambda e: e["role"] == "submission")
            p.wait_event("smtpd_listening", where=lambda e: e["role"] == "mta")
            t = harness.SMTPTranscript("127.0.0.1", sub)
            check(t.reply() == ["220 mx.example.test ESMTP ready"], "submission greeting")
            check(t.cmd("EHLO c") == ["250-mx.example.test greets c", "250 SIZE 10485760"],
                  "submission EHLO")
            # SIGINT while the session is open: status 0, listeners gone.
            status = p.interrupt()
            check(status == 0, "SIGINT: status %d" % status)
            check(not p.events("smtpd_stopped"), "smtpd_stopped after SIGINT")
            check(refused(mta) and refused(sub), "a listener outlived the process")
            t.close()


def bind_failure(submission_same_as_mta):
    with harness.Workdir() as wd:
        mta = harness.free_port()
        blocker = None
        if submission_same_as_mta:
            addr = "127.0.0.1:%d" % mta
            wd.write("server.yaml", config(mta, addr))
            role = "submission"
        else:
            blocker = socket.socket()
            blocker.bind(("127.0.0.1", mta))
            blocker.listen(1)
            wd.write("server.yaml", config(mta, ""))
            role = "mta"
        try:
            status, out, err = harness.run_postern(["-config", "server.yaml"], wd.path,
                                                   timeout=15)
        finally:
            if blocker:
                blocker.close()
        check(status == 1, "bind failure: status %d; %s" % (status, err))
        stopped = [json.loads(l) for l in out.splitlines()
                   if '"smtpd_stopped"' in l]
        want = "listen %s 127.0.0.1:%d: bind: address already in use" % (role, mta)
        check(len(stopped) == 1 and stopped[0]["level"] == "ERROR" and stopped[0]["err"] == want,
              "smtpd_stopped: want %r, log:\n%s" % (want, out))


def scenario(_):
    interrupt_closes_listeners()
    bind_failure(submission_same_as_mta=False)
    bind_failure(submission_same_as_mta=True)


if __name__ == "__main__":
    harness.run(scenario)
