// Sessions per client address; see admission.h. Pure bookkeeping on the
// network thread: cannot fail, and forgets an address with its last session.
#include "smtpserver/admission.h"

namespace postern::smtpserver {

namespace {

namespace ip = boost::asio::ip;

// The address a client is counted under.
ip::address counted(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace

bool AddressCounts::Admit(const ip::address& addr) {
  const ip::address key = counted(addr);
  if (key.is_loopback()) return true;
  std::size_t& n = counts_[key];
  if (n >= limit_) {
    if (n == 0) counts_.erase(key);
    return false;
  }
  ++n;
  return true;
}

void AddressCounts::Release(const ip::address& addr) {
  const ip::address key = counted(addr);
  if (key.is_loopback()) return;
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace postern::smtpserver
