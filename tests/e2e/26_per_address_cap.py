"""One client address cannot take every session: the 101st concurrent
connection from one address is told "421 4.7.0 Too many connections from
your address" (and reads it before an orderly close), while another address
is still served, loopback is exempt, and a freed session can be taken again.
Runs in a private network namespace whose loopback interface also carries
two ordinary addresses, so postern sees clients that are not loopback."""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

SERVER_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
CAP = 100
GREETING = b"220 mx.example.test ESMTP ready\r\n"
REFUSAL = b"421 4.7.0 Too many connections from your address\r\n"


def connect(port, source, dest=SERVER_IP):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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


def scenario(wd):
    for ip in (SERVER_IP, CLIENT_IP):
        subprocess.check_call(["ip", "addr", "add", ip + "/32", "dev", "lo"])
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


if __name__ == "__main__":
    harness.run(scenario, netns="required")
