// Slows password guessing at the console login: after a few failed logins
// from one client address, every further attempt from it waits a short,
// growing delay (capped at a few seconds) before the password is checked.
// Nobody is ever locked out; a success or a quiet quarter of an hour clears
// the record. Bounded memory (oldest record dropped first); thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace postern::admin {

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kMaxDelay{5000};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kDefaultCapacity = 4096;

  explicit LoginThrottle(size_t capacity = kDefaultCapacity, Clock clock = {});

  // How long an attempt from this address waits before its check.
  std::chrono::milliseconds DelayFor(const std::string& ip);
  void NoteFailure(const std::string& ip);
  void NoteSuccess(const std::string& ip);

 private:
  struct Record {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
    std::list<std::string>::iterator order;
  };

  std::chrono::steady_clock::time_point now() const;

  const size_t capacity_;
  const Clock clock_;
  std::mutex mu_;
  std::list<std::string> order_;  // least recently failed first
  std::unordered_map<std::string, Record> records_;
};

}  // namespace postern::admin
