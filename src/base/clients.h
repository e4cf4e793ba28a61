// Clients counted by the network they come from, shared by every listener
// that limits what one client may take: ClientNetwork names the network
// (an IPv4 address itself, also seen IPv4-mapped; an IPv6 address cut to
// its /64, which one client usually holds whole), ClientCounts counts the
// connections each network holds against a cap, loopback exempt. Pure
// bookkeeping, no I/O, nothing fails; ClientCounts is not thread-safe (the
// network thread owns it).
#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace postern::base {

// The key a client is counted under: IPv4 (also IPv4-mapped) as it is,
// IPv6 with its last 64 bits zeroed.
boost::asio::ip::address ClientNetwork(const boost::asio::ip::address& addr);

// True for 127.0.0.0/8, ::1 and the IPv4-mapped forms of 127/8.
bool IsLoopbackClient(const boost::asio::ip::address& addr);

class ClientCounts {
 public:
  explicit ClientCounts(std::size_t perNetwork) : limit_(perNetwork) {}

  // Counts one more connection for addr's network and answers true, or
  // answers false (and counts nothing) when that network holds the limit.
  // Loopback is always admitted and never counted.
  bool Admit(const boost::asio::ip::address& addr);
  // The end of a connection that Admit counted.
  void Release(const boost::asio::ip::address& addr);
  // Networks that hold connections now (loopback is not counted).
  std::size_t Tracked() const { return counts_.size(); }

 private:
  std::size_t limit_;
  std::map<boost::asio::ip::address, std::size_t> counts_;
};

}  // namespace postern::base
