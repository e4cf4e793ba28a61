// Failed SMTP logins per client network, so that passwords cannot be
// guessed at speed from one place: after Limit failures within Window, an
// address (IPv4, or the /64 of an IPv6 address) is refused further
// attempts until its oldest failure leaves the window. Memory is bounded:
// at most MaxTracked networks are remembered, the stalest dropped first.
// Not thread-safe: the network thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace postern::smtpserver {

class AuthFailures {
 public:
  using Clock = std::chrono::steady_clock;

  AuthFailures(std::size_t limit, Clock::duration window, std::size_t maxTracked = 4096)
      : limit_(limit > 0 ? limit : 1),
        window_(window),
        maxTracked_(maxTracked > 0 ? maxTracked : 1) {}

  // True when addr may not try again now.
  bool Barred(const boost::asio::ip::address& addr, Clock::time_point now = Clock::now());
  // One more failed attempt from addr.
  void Failed(const boost::asio::ip::address& addr, Clock::time_point now = Clock::now());
  std::size_t Tracked() const { return failures_.size(); }

 private:
  // The key an address is counted under: IPv4 itself (also IPv4-mapped),
  // IPv6 cut to its /64, which one client usually holds whole.
  static boost::asio::ip::address key(const boost::asio::ip::address& addr);
  void expire(std::deque<Clock::time_point>& times, Clock::time_point now) const;

  std::size_t limit_;
  Clock::duration window_;
  std::size_t maxTracked_;
  std::map<boost::asio::ip::address, std::deque<Clock::time_point>> failures_;
};

}  // namespace postern::smtpserver
