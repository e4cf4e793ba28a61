// Host and port splitting; see hostport.h.
#include "web/hostport.h"

namespace postern::web {

namespace {

std::unexpected<base::Error> addrError(std::string_view hostport, std::string_view why) {
  return base::Fail("address " + std::string(hostport) + ": " + std::string(why));
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  std::size_t openFrom = 0;   // where a stray "[" would start
  std::size_t closeFrom = 0;  // where a stray "]" would start
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != colon) {
      // "]" followed by something other than the last colon.
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', closeFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace postern::web
