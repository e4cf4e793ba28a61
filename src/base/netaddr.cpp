// IPv4-mapped addresses back to IPv4; see netaddr.h.
#include "base/netaddr.h"

namespace postern::base {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace postern::base
