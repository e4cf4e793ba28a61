// Client networks and their connection counts; see clients.h. An address is
// forgotten with its network's last connection.
#include "base/clients.h"

#include <algorithm>
#include <array>

#include "base/netaddr.h"

namespace postern::base {

namespace ip = boost::asio::ip;

ip::address ClientNetwork(const ip::address& addr) {
  const ip::address plain = Unmapped(addr);
  if (plain.is_v4()) return plain;
  std::array<unsigned char, 16> bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

bool IsLoopbackClient(const ip::address& addr) { return Unmapped(addr).is_loopback(); }

bool ClientCounts::Admit(const ip::address& addr) {
  if (IsLoopbackClient(addr)) return true;
  const ip::address key = ClientNetwork(addr);
  auto it = counts_.find(key);
  const std::size_t held = it == counts_.end() ? 0 : it->second;
  if (held >= limit_) return false;
  if (it == counts_.end()) {
    counts_.emplace(key, 1);
  } else {
    ++it->second;
  }
  return true;
}

void ClientCounts::Release(const ip::address& addr) {
  if (IsLoopbackClient(addr)) return;
  auto it = counts_.find(ClientNetwork(addr));
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace postern::base
