// Host check and constant-time compare. Ports are split off by the same
// rules as everywhere else (web::SplitHostPort); a text without a port is
// taken whole.
#include "admin/access.h"

#include <utility>

#include "base/quote.h"
#include "config/admin.h"
#include "web/hostport.h"
#include "web/http.h"

namespace postern::admin {

namespace {

// The host of a "host:port" text, or the whole text when it has no port
// ("[::1]", "::1" and "localhost" stay as they are).
std::string_view hostPart(std::string_view hostport, std::string& storage) {
  auto split = web::SplitHostPort(hostport);
  if (!split) return hostport;
  storage = std::move(split->first);
  return storage;
}

}  // namespace

std::string hostOfHeader(std::string_view host) {
  std::string storage;
  return base::ToLower(hostPart(host, storage));
}

bool hostAllowed(std::string_view hostHeader, const config::AdminSettings* admin) {
  const std::string host = hostOfHeader(hostHeader);
  if (admin != nullptr) {
    for (const auto& base : admin->BaseHosts) {
      const std::string_view trimmed = base::TrimSpace(base);
      // An empty base host must not admit an empty Host header.
      if (!trimmed.empty() && base::EqualFold(host, trimmed)) return true;
    }
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

namespace {

// The host and port of an http or https URL ("https://Mail.Example:8443/x"
// -> "Mail.Example:8443"); empty for anything else.
std::string_view authorityOf(std::string_view url) {
  std::string_view rest;
  if (base::HasPrefixFold(url, "http://")) {
    rest = url.substr(7);
  } else if (base::HasPrefixFold(url, "https://")) {
    rest = url.substr(8);
  } else {
    return {};
  }
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool sameOrigin(const web::Headers& header, std::string_view hostHeader) {
  std::string source;
  if (header.Has("Origin")) {
    source = header.Get("Origin");
  } else if (header.Has("Referer")) {
    source = header.Get("Referer");
  } else {
    return true;
  }
  const std::string_view authority = authorityOf(base::TrimSpace(source));
  return !authority.empty() && base::EqualFold(authority, base::TrimSpace(hostHeader));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string remoteIP(std::string_view remote) {
  std::string storage;
  return std::string(hostPart(remote, storage));
}

}  // namespace postern::admin
