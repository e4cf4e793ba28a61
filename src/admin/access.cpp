// Host check and constant-time compare. Ports are split off by the same
// rules as everywhere else (web::SplitHostPort); a text without a port is
// taken whole.
#include "admin/access.h"

#include <utility>

#include "base/quote.h"
#include "config/config.h"
#include "web/hostport.h"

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
