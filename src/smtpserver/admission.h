// How many sessions each client address holds, so that one address cannot
// take every session: at most a fixed number at once per address, with
// loopback exempt (local tools and our own benchmarks connect from there).
// IPv4 addresses seen as IPv4-mapped IPv6 count as the IPv4 address. Only
// addresses with sessions are remembered. Not thread-safe: the network
// thread owns it.
#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace postern::smtpserver {

class AddressCounts {
 public:
  explicit AddressCounts(std::size_t perAddress) : limit_(perAddress) {}

  // Counts one more session for addr and answers true, or answers false
  // (and counts nothing) when addr already holds the limit.
  bool Admit(const boost::asio::ip::address& addr);
  // The end of a session that Admit counted.
  void Release(const boost::asio::ip::address& addr);
  // Addresses that hold sessions now (loopback is not counted).
  std::size_t Tracked() const { return counts_.size(); }

 private:
  std::size_t limit_;
  std::map<boost::asio::ip::address, std::size_t> counts_;
};

}  // namespace postern::smtpserver
