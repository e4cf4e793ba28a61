// Domain questions of the router: whether a domain is hosted here for
// delivery, and the domain part of an address. Pure and thread-safe.
#include <string>

#include "base/quote.h"
#include "router/router.h"

namespace postern::router {

std::string domainOf(std::string_view addr) {
  const size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ToLower(addr.substr(at + 1));
}

bool Router::IsLocalDomain(std::string_view domain) const {
  return domainSet_.contains(base::ToLower(base::TrimSpace(domain)));
}

}  // namespace postern::router
