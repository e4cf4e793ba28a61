// LoginThrottle: 1 s after the free failures, doubling per failure up to
// the cap. The delay is spent by the caller on a timer, never on a thread.
#include "admin/throttle.h"

#include <algorithm>
#include <utility>

namespace postern::admin {

LoginThrottle::LoginThrottle(size_t capacity, Clock clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LoginThrottle::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds LoginThrottle::DelayFor(const std::string& ip) {
  const auto at = now();
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end()) return std::chrono::milliseconds(0);
  if (at - it->second.last >= kForgetAfter) {
    order_.erase(it->second.order);
    records_.erase(it);
    return std::chrono::milliseconds(0);
  }
  const int over = it->second.failures - kFreeFailures;
  if (over < 0) return std::chrono::milliseconds(0);
  const int shift = std::min(over, 12);
  return std::min(std::chrono::milliseconds(1000LL << shift), kMaxDelay);
}

void LoginThrottle::NoteFailure(const std::string& ip) {
  const auto at = now();
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end()) {
    while (records_.size() >= capacity_) {
      records_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(ip);
    it = records_.emplace(ip, Record{0, at, std::prev(order_.end())}).first;
  } else {
    if (at - it->second.last >= kForgetAfter) it->second.failures = 0;
    order_.splice(order_.end(), order_, it->second.order);
  }
  it->second.failures += 1;
  it->second.last = at;
}

void LoginThrottle::NoteSuccess(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(ip); it != records_.end()) {
    order_.erase(it->second.order);
    records_.erase(it);
  }
}

}  // namespace postern::admin
