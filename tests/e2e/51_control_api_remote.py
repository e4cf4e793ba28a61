"""The control API's switches and guard where only a private network
namespace can show them: the default listen address 127.0.0.1:8081, a client
from a non-loopback address refused with 403 even with the right token while
/healthz still answers it, remote clients held to four connections of their
own so that loopback clients are always served, the enable switch read without regard to case
and blanks (and nothing else switching it on), and a server started on the
built-in development configuration refusing every change for want of a
file, and an API that cannot bind its address logged while mail goes on."""
import http.client
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

TOKEN = "s3cret-token"
OUTSIDE = "10.99.0.1"  # a non-loopback address of this namespace

CONFIG = harness.config(2525, rest=harness.LOCAL_DOMAIN)


def call(method, path, source=None, body=None, auth="Bearer " + TOKEN, port=8081):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20,
                                      source_address=(source, 0) if source else None)
    conn.request(method, path, body=body, headers={"Authorization": auth} if auth else {})
    resp = conn.getresponse()
    data = resp.read().decode()
    conn.close()
    return resp.status, data


def outside_client_is_forbidden(wd):
    env = {"MAILCONTROL_ENABLED": " TRUE ", "MAILCONTROL_TOKEN": TOKEN}
    with harness.serving(wd, CONFIG, env=env) as p:
        check(p.wait_event("control_api_listen")["addr"] == "127.0.0.1:8081", "default address")
        harness.wait_port(8081)
        check(call("GET", "/v1/status")[0] == 200, "loopback client refused")
        for method, path in [("GET", "/v1/status"), ("GET", "/v1/dns-hints"),
                             ("GET", "/v1/domains/evil.test"), ("PUT", "/v1/domains/evil.test"),
                             ("POST", "/v1/runtime/apply")]:
            status, body = call(method, path, source=OUTSIDE)
            check((status, body) == (403, "forbidden\n"),
                  "%s %s from outside: %d %r" % (method, path, status, body))
        check(call("GET", "/healthz", source=OUTSIDE, auth=None) == (200, '{"status":"ok"}\n'),
              "healthz from outside")
        out = subprocess.run(["curl", "-sS", "--interface", OUTSIDE, "-o", "-", "-w", "%{http_code}",
                              "-H", "Authorization: Bearer " + TOKEN, "http://127.0.0.1:8081/v1/status"],
                             capture_output=True, timeout=20)
        check(out.stdout.decode() == "forbidden\n403", "curl from outside: %r" % out.stdout)
        check(open(wd.join("server.yaml")).read() == CONFIG, "an outside client changed the file")
        remote_places_are_their_own()


def remote_places_are_their_own():
    held = []
    try:
        # Outside connections that say nothing hold their places ...
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", 8081), timeout=10,
                                         source_address=(OUTSIDE, 0))
            held.append(s)
        over = socket.create_connection(("127.0.0.1", 8081), timeout=10,
                                        source_address=(OUTSIDE, 0))
        reply = over.recv(4096)
        over.close()
        check(reply.startswith(b"HTTP/1.1 503 ") and reply.endswith(b"too many connections\n"),
              "a fifth outside connection: %r" % reply[:200])
        # ... but never one that loopback clients need.
        check(call("GET", "/v1/status")[0] == 200, "loopback refused beside outside clients")
    finally:
        for s in held:
            s.close()


def switch_must_say_true(wd):
    for value in ("1", "yes", ""):
        with harness.serving(wd, None, env={"MAILCONTROL_ENABLED": value}) as p:
            p.wait_event("smtpd_listening")
            check(not p.events("control_api_listen") and harness.refused(8081),
                  "MAILCONTROL_ENABLED=%r started the API" % value)


def taken_address_is_logged_and_mail_goes_on(wd):
    blocker = socket.socket()
    # Connections the API refused earlier may linger in TIME_WAIT on 8081.
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 8081))
    blocker.listen()
    try:
        with harness.serving(wd, None, env={"MAILCONTROL_ENABLED": "true"}) as p:
            ev = p.wait_event("control_api_error")
            check(ev["level"] == "ERROR" and "address already in use" in ev["err"],
                  "error: %r" % ev)
            p.wait_event("smtpd_listening")
            smtp = harness.SMTPTranscript("127.0.0.1", 2525)
            check(smtp.reply()[0].startswith("220"), "no SMTP greeting")
            smtp.close()
    finally:
        blocker.close()


def built_in_configuration_cannot_be_saved(wd):
    with harness.serving(wd, None, ["-dev"], env={"MAILCONTROL_ENABLED": "true"}) as p:
        p.wait_event("control_api_listen")
        harness.wait_port(8081)
        text = "no config file path: start server with -config to enable saving from the admin UI\n"
        check(call("PUT", "/v1/domains/x.test", auth=None) == (500, text), "domain without a file")
        check(call("PUT", "/v1/mailboxes/a@x.test", body='{"localInbox":true}', auth=None) ==
              (500, text), "mailbox without a file")
        status, body = call("GET", "/v1/status", auth=None)
        check(status == 200 and json.loads(body)["status"]["ConfigPath"] == "", "status: %r" % body)
        status, body = call("POST", "/v1/runtime/apply", auth=None)
        check(status == 500 and body == "engine: no config path\n", "apply: %d %r" % (status, body))


def scenario(wd):
    subprocess.check_call(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"])
    outside_client_is_forbidden(wd)
    switch_must_say_true(wd)
    taken_address_is_logged_and_mail_goes_on(wd)
    # -dev keeps its queue and data in the working directory: a fresh one.
    with harness.Workdir() as dev:
        built_in_configuration_cannot_be_saved(dev)


if __name__ == "__main__":
    harness.run(scenario, netns="required")
