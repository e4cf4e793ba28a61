// The TCP endpoints this process accepts connections on, kept so that
// outbound delivery can tell an exchanger that is this very server (a mail
// loop) from any other. The listeners add and remove themselves; delivery
// asks. Thread-safe. Cannot fail: a host whose interfaces cannot be listed
// counts only loopback as its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace postern::base {

class ListenerSet {
 public:
  void Add(const boost::asio::ip::address& addr, uint16_t port);
  void Remove(const boost::asio::ip::address& addr, uint16_t port);

  // True when a connection to addr:port would reach one of the listeners:
  // the same port, and the same address or a listener on the unspecified
  // address while addr belongs to this host.
  bool Reaches(const boost::asio::ip::address& addr, uint16_t port) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<boost::asio::ip::address, uint16_t>> listeners_;
};

// True for a loopback address or one assigned to an interface of this host.
// Asks the kernel each time (getifaddrs): quick, and never out of date.
bool IsLocalAddress(const boost::asio::ip::address& addr);

}  // namespace postern::base
