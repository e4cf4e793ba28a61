// The guard's two checks: the peer must be on a loopback address, and when
// a token is configured the request must carry it. Pure functions; a value
// that cannot be read is refused, never guessed at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "controlapi/internal.h"
#include "web/hostport.h"

namespace postern::controlapi {

namespace {

std::string_view trimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool remoteIsLoopback(std::string_view remote) {
  // A text without a port is taken whole, as a bare address.
  const auto split = web::SplitHostPort(remote);
  const std::string whole(remote);
  const std::string host(base::TrimSpace(trimBrackets(split ? split->first : whole)));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.y.z is an IPv4 peer on a dual-stack socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool tokenAccepted(const std::optional<std::string_view>& authorization, std::string_view token) {
  if (token.empty()) return true;
  std::string_view presented = authorization.value_or("");
  if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
  presented = base::TrimSpace(presented);
  // Only the length may show in the timing, as with any such comparison.
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace postern::controlapi
