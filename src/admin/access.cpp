// Host check and constant-time compare. The host split follows the usual
// host:port rules: brackets for IPv6, and a bare IPv6 literal with several
// colons does not split at all.
#include "admin/access.h"

#include <optional>

#include "base/quote.h"
#include "config/config.h"

namespace postern::admin {

namespace {

// "host:port" -> host; none when the text does not split.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return std::nullopt;
    if (hostport.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostport.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string hostOfHeader(std::string_view host) {
  const auto split = splitHost(host);
  return base::ToLower(split ? *split : host);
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

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string remoteIP(std::string_view remote) {
  const auto split = splitHost(remote);
  return std::string(split ? *split : remote);
}

}  // namespace postern::admin
