// The console's login sessions: identifier -> CSRF token, in memory only.
// A session ends at logout, when its cookie's 3600 s are over (checked here
// too, so a copied cookie dies with the browser's), or when the store is
// full and it is the oldest. Thread-safe: one mutex, never held while
// calling out. Nothing here fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace postern::admin {

struct SessionData {
  std::string csrf;
};

class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The cookie's Max-Age, and the server-side lifetime of a session.
  static constexpr std::chrono::seconds kLifetime{3600};
  // More live sessions than one operator team plausibly holds; beyond it
  // the oldest is dropped, so logins in a loop cannot grow memory.
  static constexpr size_t kDefaultCapacity = 1024;

  explicit SessionStore(size_t capacity = kDefaultCapacity, Clock clock = {});

  void Insert(const std::string& id, std::string csrf);
  // The session's data, or none when unknown or expired (expired ones are
  // dropped on the way).
  std::optional<SessionData> Lookup(std::string_view id);
  void Delete(std::string_view id);
  size_t Size();

 private:
  struct Entry {
    SessionData data;
    std::chrono::steady_clock::time_point created;
    std::list<std::string>::iterator order;
  };

  std::chrono::steady_clock::time_point now() const;
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  void pruneLocked(std::chrono::steady_clock::time_point now);

  const size_t capacity_;
  const Clock clock_;
  std::mutex mu_;
  // Every session lives equally long, so creation order is expiry order.
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace postern::admin
