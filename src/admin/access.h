// Pure access checks of the console: the Host header against the admin
// settings' base hosts and the loopback names, a request's Origin against
// its Host, the constant-time CSRF comparison, and the client address a
// login limiter keys on. No state, no I/O; every function is safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace postern::config {
struct AdminSettings;
}

namespace postern::web {
class Headers;
}

namespace postern::admin {

// The host part of a Host header as the check compares it: a port split off
// when the value has one ("[::1]:80" -> "::1"), the whole value when it does
// not split ("[::1]", "::1", "localhost"), lower-cased.
std::string hostOfHeader(std::string_view host);

// True when the Host header names a loopback name ("localhost", "127.0.0.1",
// "::1", "[::1]") or, with admin settings, one of their base hosts (any case).
bool hostAllowed(std::string_view hostHeader, const config::AdminSettings* admin);

// True unless the request names a page of another site as its source: the
// Origin header, or without one the Referer, must be an http or https URL
// whose host and port are the Host header's (any case). A request with
// neither (a script, an old client) passes; "Origin: null" does not.
bool sameOrigin(const web::Headers& header, std::string_view hostHeader);

// Same length and same bytes, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The address part of a remote "ip:port" / "[ipv6]:port" text; the whole
// text when it has no port.
std::string remoteIP(std::string_view remote);

}  // namespace postern::admin
