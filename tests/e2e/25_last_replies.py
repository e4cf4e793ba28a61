"""When the server ends a session itself while the client is still sending
(a 5,000-byte command line, a message over the size limit), the client
reads the reply and then an orderly end of stream, never a reset that could
have destroyed the reply. Each case runs many times: a reset is a race the
client loses only now and then."""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402

ROUNDS = 20
MORE = b"NOOP\r\n" * 500  # input the server will never read as commands


def ends_in_order(t):
    """The reply was read; now the stream must end with FIN, not RST."""
    t.sock.settimeout(5)
    try:
        return t.sock.recv(1) == b""
    except ConnectionResetError:
        return False


def line_too_long(port):
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.send(b"A" * 5000 + b"\r\n" + MORE)
    got = t.reply()
    check(got == ["500 5.5.2 Line too long"], "line too long: %r" % got)
    check(ends_in_order(t), "line too long: the connection was reset")
    t.close()


def message_too_large(port):
    t = harness.SMTPTranscript("127.0.0.1", port)
    t.reply()
    t.cmd("EHLO c.test")
    t.cmd("MAIL FROM:<s@elsewhere.test>")
    t.cmd("RCPT TO:<user@example.test>")
    check(t.cmd("DATA")[0].startswith("354"), "DATA refused")
    t.send(b"x" * 3000 + b"\r\n" + b"y" * 3000 + b"\r\n" + MORE + b".\r\n")
    got = t.reply()
    check(got == ["451 4.3.0 Failed reading DATA"], "message too large: %r" % got)
    check(ends_in_order(t), "message too large: the connection was reset")
    t.close()


def scenario(wd):
    port = harness.free_port()
    text = harness.config(port, "max_message_size: 4096\nqmgr_scan_interval: 1h")
    with harness.serving(wd, text, port=port):
        for _ in range(ROUNDS):
            line_too_long(port)
            message_too_large(port)
        check(not os.listdir(wd.join("queue", "incoming")), "something was queued")


if __name__ == "__main__":
    harness.run(scenario)
