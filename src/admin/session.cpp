// SessionStore: an insertion-ordered list beside the map gives oldest-first
// eviction and expiry in constant time per session.
#include "admin/session.h"

#include <utility>

namespace postern::admin {

SessionStore::SessionStore(size_t capacity, Clock clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SessionStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SessionStore::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  order_.erase(it->second.order);
  sessions_.erase(it);
}

void SessionStore::pruneLocked(std::chrono::steady_clock::time_point at) {
  while (!order_.empty()) {
    auto it = sessions_.find(order_.front());
    if (at - it->second.created < kLifetime) break;
    eraseLocked(it);
  }
}

void SessionStore::Insert(const std::string& id, std::string csrf) {
  const auto at = now();
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) eraseLocked(it);
  pruneLocked(at);
  while (sessions_.size() >= capacity_) eraseLocked(sessions_.find(order_.front()));
  order_.push_back(id);
  sessions_.emplace(id, Entry{SessionData{std::move(csrf)}, at, std::prev(order_.end())});
}

std::optional<SessionData> SessionStore::Lookup(std::string_view id) {
  const auto at = now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  if (at - it->second.created >= kLifetime) {
    eraseLocked(it);
    return std::nullopt;
  }
  return it->second.data;
}

void SessionStore::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) eraseLocked(it);
}

size_t SessionStore::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace postern::admin
