"""A small HTTP client for the console scenarios: one cookie jar per
browser-like session, any Host header, forms posted URL-encoded, redirects
never followed (the scenarios check them). Standard library only."""

import http.client
import re
import ssl
import urllib.parse

from harness import check

# The console login the scenarios configure through admin().
USER = "admin"
PASSWORD = "correct horse"
# bcrypt (cost 4) of PASSWORD.
PASSWORD_HASH = "$2b$04$kXeZD3dvbgX00N1Eu6C6AOKj9VmNmydWPUhNYfQn..fjpZ9NLg6I6"


def admin(http, https=None, base_hosts=None):
    """The admin: block of a configuration: the full console on
    127.0.0.1:http (and HTTPS on 127.0.0.1:https), USER with PASSWORD;
    base_hosts is written as given (YAML list text)."""
    lines = ["admin:", "  enabled: true", '  listen_http: "127.0.0.1:%d"' % http]
    if https:
        lines.append('  listen_https: "127.0.0.1:%d"' % https)
    if base_hosts:
        lines.append("  base_hosts: " + base_hosts)
    lines += ["  username: " + USER, '  password_hash: "%s"' % PASSWORD_HASH]
    return "\n".join(lines) + "\n"


def csrf_field(body, where="the page"):
    """The CSRF token from a page's hidden field."""
    m = re.search(r'name="csrf" value="([0-9a-f]{32})"', body)
    check(m is not None, "no csrf field on %s" % where)
    return m.group(1)


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.getheaders()
        self.body = resp.read().decode("utf-8", "replace")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def parse_set_cookie(value):
    """'n=v; Path=/; HttpOnly' -> (name, value, {attr-lower: value or True})."""
    parts = [p.strip() for p in value.split(";")]
    name, _, val = parts[0].partition("=")
    attrs = {}
    for p in parts[1:]:
        k, sep, v = p.partition("=")
        attrs[k.lower()] = v if sep else True
    return name, val, attrs


class Session:
    """One client with its own cookies, talking to host:port."""

    def __init__(self, port, host="127.0.0.1", tls=False, timeout=20):
        self.port, self.host, self.tls, self.timeout = port, host, tls, timeout
        self.cookies = {}

    def request(self, method, path, body=None, headers=None, host_header=None):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                               context=ctx)
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        hdrs = dict(headers or {})
        if self.cookies:
            hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host_header is None:
                host_header = "127.0.0.1:%d" % self.port
            if host_header is not False:
                conn.putheader("Host", host_header)
            data = body.encode() if isinstance(body, str) else body
            if data is not None:
                hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
                hdrs["Content-Length"] = str(len(data))
            for k, v in hdrs.items():
                conn.putheader(k, v)
            conn.endheaders(data)
            reply = Reply(conn.getresponse())
        finally:
            conn.close()
        for value in reply.all("Set-Cookie"):
            name, val, attrs = parse_set_cookie(value)
            if val == "" or attrs.get("max-age") in ("0", "-1"):
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = val
        return reply

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, fields, **kw):
        return self.request("POST", path, body=urllib.parse.urlencode(fields), **kw)

    def login(self, user, password):
        r = self.post("/login", {"username": user, "password": password})
        check(r.status == 302 and r.header("Location") == "/",
              "login: %d %r %s" % (r.status, r.header("Location"), r.body[:300]))
        return r

    def csrf(self, path="/"):
        """The CSRF token from a page's hidden field."""
        r = self.get(path)
        check(r.status == 200, "GET %s: %d" % (path, r.status))
        return csrf_field(r.body, path)


def plain(reply, status, text):
    """A plain-text error reply with exactly this status and message."""
    check(reply.status == status and reply.body == text + "\n",
          "want %d %r, got %d %r" % (status, text, reply.status, reply.body[:200]))
