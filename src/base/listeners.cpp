// Our own listeners and this host's addresses; see listeners.h. The set is
// a short list under a mutex (a handful of listeners); this host's
// addresses are asked of the kernel only when a wildcard listener matches.
#include "base/listeners.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/netaddr.h"

namespace postern::base {

namespace ip = boost::asio::ip;

void ListenerSet::Add(const ip::address& addr, uint16_t port) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(Unmapped(addr), port);
}

void ListenerSet::Remove(const ip::address& addr, uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = std::find(listeners_.begin(), listeners_.end(), std::pair(Unmapped(addr), port));
  if (it != listeners_.end()) listeners_.erase(it);
}

bool ListenerSet::Reaches(const ip::address& addr, uint16_t port) const {
  const ip::address dest = Unmapped(addr);
  bool wildcard = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [listener, lport] : listeners_) {
      if (lport != port) continue;
      if (listener == dest) return true;
      // "::" takes IPv4 as well (our listeners clear IPV6_V6ONLY); "0.0.0.0" only IPv4.
      if (listener.is_unspecified() && (listener.is_v6() || dest.is_v4())) wildcard = true;
    }
  }
  return wildcard && IsLocalAddress(dest);
}

bool IsLocalAddress(const ip::address& addr) {
  const ip::address a = Unmapped(addr);
  if (a.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      found = ip::address_v4(b) == a.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      found = ip::address_v6(b) == ip::address_v6(a.to_v6().to_bytes());
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace postern::base
