// Client networks and their connection counts; see clients.h. An address is
// forgotten with its network's last connection.
#include "base/clients.h"

#include <algorithm>
#include <array>

namespace postern::base {

namespace ip = boost::asio::ip;

ip::address ClientNetwork(const ip::address& addr) {
  if (addr.is_v4()) return addr;
  const ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  std::array<unsigned char, 16> bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

bool IsLoopbackClient(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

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
