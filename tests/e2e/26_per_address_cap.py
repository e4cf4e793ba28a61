"""One client cannot take every session: the 101st concurrent connection
from one address is told "421 4.7.0 Too many connections from your
address" (and reads it before an orderly close), while another address is
still served, loopback is exempt, and a freed session can be taken again;
an IPv6 client is counted by its /64, however many addresses of it it
uses. The console likewise holds at most 16 connections of one client.
Runs in a private network namespace whose loopback interface also carries
ordinary addresses, so postern sees clients that are not loopback."""
import http.client as http_client
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402
from console_client import PASSWORD_HASH  # noqa: E402

SERVER_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
SERVER_V6 = "2001:db8:77:ffff::1"
CLIENT_NET = "2001:db8:77:1::"  # one client's /64
OTHER_V6 = "2001:db8:77:2::1"   # the next /64: another client
CAP = 100
CONSOLE_CAP = 16
GREETING = b"220 mx.example.test ESMTP ready\r\n"
REFUSAL = b"421 4.7.0 Too many connections from your address\r\n"


def connect(port, source, dest=SERVER_IP):
    s = socket.socket(socket.AF_INET6 if ":" in dest else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect((dest, port))
    return s


def first_line(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(1024)
        if not chunk:
            break
        data += chunk
    return data


def ipv6_counted_by_slash64(port, held):
    for i in range(1, CAP + 1):
        s = connect(port, "%s%x" % (CLIENT_NET, i), SERVER_V6)
        held.append(s)
        check(first_line(s) == GREETING, "greeting for address %d of the /64" % i)
    over = connect(port, "%s%x" % (CLIENT_NET, CAP + 1), SERVER_V6)
    check(first_line(over) == REFUSAL, "a fresh address of a full /64 was not refused")
    over.close()
    other = connect(port, OTHER_V6, SERVER_V6)
    check(first_line(other) == GREETING, "the next /64 was refused")
    other.close()


def console_per_client(wd):
    smtp, http = harness.free_port(), harness.free_port()
    block = ("admin:\n  enabled: true\n  listen_http: \"%s:%d\"\n  username: admin\n"
             "  password_hash: \"%s\"\n" % (SERVER_IP, http, PASSWORD_HASH))
    text = harness.config(smtp, rest=harness.ONE_MAILBOX + block)
    held = []
    try:
        with harness.serving(wd, text) as p:
            p.wait_event("admin_http_listen")
            harness.wait_port(http, SERVER_IP)
            # Connections that say nothing yet hold their places.
            held += [connect(http, CLIENT_IP) for _ in range(CONSOLE_CAP)]
            over = connect(http, CLIENT_IP)
            reply = over.recv(4096)
            check(reply.startswith(b"HTTP/1.1 503 ") and reply.endswith(b"too many connections\n"),
                  "the console's connection over the cap: %r" % reply[:200])
            over.close()
            # Another client still gets in.
            c = http_client.HTTPConnection(SERVER_IP, http, timeout=10,
                                           source_address=(SERVER_IP, 0))
            c.request("GET", "/login", headers={"Host": "localhost"})
            check(c.getresponse().status == 200, "another client was refused")
            c.close()
    finally:
        for s in held:
            s.close()


def scenario(wd):
    for ip in (SERVER_IP, CLIENT_IP):
        subprocess.check_call(["ip", "addr", "add", ip + "/32", "dev", "lo"])
    # One /64 with many addresses, a server address and a neighbour /64.
    v6 = [SERVER_V6, OTHER_V6] + ["%s%x" % (CLIENT_NET, i) for i in range(1, CAP + 2)]
    subprocess.run(["ip", "-6", "-batch", "-"], check=True, text=True,
                   input="".join("address add %s/128 dev lo nodad\n" % a for a in v6))
    port = harness.free_port()
    text = harness.config(port, "qmgr_scan_interval: 1h", listen=":%d" % port)
    held = []
    try:
        with harness.serving(wd, text) as p:
            p.wait_event("smtpd_listening")
            harness.wait_port(port, SERVER_IP)
            for _ in range(CAP):
                s = connect(port, CLIENT_IP)
                held.append(s)
                check(first_line(s) == GREETING, "greeting within the cap")

            over = connect(port, CLIENT_IP)
            over.sendall(b"EHLO one.too.many\r\n")
            check(first_line(over) == REFUSAL, "the connection over the cap was not refused")
            check(over.recv(1) == b"", "the refusal was not followed by an orderly close")
            over.close()

            other = harness.SMTPTranscript(None, None, sock=connect(port, SERVER_IP))
            check(other.reply() == ["220 mx.example.test ESMTP ready"], "another address refused")
            check(other.cmd("QUIT") == ["221 2.0.0 Bye"], "another address not served")
            other.close()

            local = [connect(port, "127.0.0.1", "127.0.0.1") for _ in range(CAP + 20)]
            held.extend(local)
            check(all(first_line(s) == GREETING for s in local), "loopback was capped")

            ipv6_counted_by_slash64(port, held)

            # One session ends: its place can be taken again.
            held.pop(0).close()
            deadline = time.time() + 10
            while True:
                s = connect(port, CLIENT_IP)
                if first_line(s) == GREETING:
                    held.append(s)
                    break
                s.close()
                check(time.time() < deadline, "a freed place was never given again")
                time.sleep(0.05)
    finally:
        for s in held:
            s.close()
    console_per_client(wd)


if __name__ == "__main__":
    harness.run(scenario, netns="required")
