// Counting failed logins per client network; see authlimit.h.
#include "smtpserver/authlimit.h"

#include <algorithm>
#include <array>

namespace postern::smtpserver {

namespace ip = boost::asio::ip;

ip::address AuthFailures::key(const ip::address& addr) {
  if (addr.is_v4()) return addr;
  const ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  std::array<unsigned char, 16> bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

void AuthFailures::expire(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool AuthFailures::Barred(const ip::address& addr, Clock::time_point now) {
  auto it = failures_.find(key(addr));
  if (it == failures_.end()) return false;
  expire(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= limit_;
}

void AuthFailures::Failed(const ip::address& addr, Clock::time_point now) {
  const ip::address k = key(addr);
  auto it = failures_.find(k);
  if (it == failures_.end()) {
    if (failures_.size() >= maxTracked_) {
      // Drop whichever network failed longest ago; an attacker with many
      // addresses can push out old entries, but never grow the table.
      auto stalest = std::min_element(failures_.begin(), failures_.end(),
                                      [](const auto& a, const auto& b) {
                                        return a.second.back() < b.second.back();
                                      });
      failures_.erase(stalest);
    }
    it = failures_.emplace(k, std::deque<Clock::time_point>{}).first;
  }
  expire(it->second, now);
  it->second.push_back(now);
  // More than the limit need not be remembered: the oldest decide.
  while (it->second.size() > limit_) it->second.pop_front();
}

}  // namespace postern::smtpserver
