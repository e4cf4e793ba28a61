// The http-01 challenge handler; see challenge.h.
#include "certmanager/challenge.h"

namespace postern::certmanager {

namespace {

// "mx.example:80" -> "mx.example", "[::1]:80" -> "[::1]"; a bare IPv6
// address without brackets has no port to drop.
std::string_view withoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  // Only a single colon marks a port. "::1" has more than one, so it is returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

void ChallengeHandler::Put(const std::string& token, const std::string& keyAuthorization) {
  std::lock_guard lock(mu_);
  // A second Put for the same token replaces the earlier authorisation.
  tokens_[token] = keyAuthorization;
}

void ChallengeHandler::Remove(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
}

ChallengeReply ChallengeHandler::Serve(std::string_view method, std::string_view target,
                                       std::string_view host) const {
  const std::string_view path = target.substr(0, target.find('?'));
  // Tested before method and host, so a challenge is answered whatever the method and even with an
  // empty Host header.
  if (path.starts_with(kChallengePrefix)) {
    const std::string_view token = path.substr(kChallengePrefix.size());
    std::lock_guard lock(mu_);
    // The transparent std::less<> lets find take the string_view without building a string. A
    // request for the bare prefix gets a 404.
    if (const auto it = tokens_.find(token); it != tokens_.end() && !token.empty()) {
      return {200, "text/plain", "", it->second};
    }
    return {404, "text/plain; charset=utf-8", "", "Not Found\n"};
  }
  const std::string_view name = withoutPort(host);
  // A target such as "*" would run straight into the host name, so it falls through to the 400.
  if ((method == "GET" || method == "HEAD") && !name.empty() && target.starts_with('/')) {
    return {302, "", "https://" + std::string(name) + std::string(target), ""};
  }
  return {400, "text/plain; charset=utf-8", "", "Use HTTPS\n"};
}

}  // namespace postern::certmanager
