// The deadline of one connection: a watchdog timer that, once the deadline
// passes, calls the owner's expiry action (cancel or close the socket), so
// the operation in progress fails instead of waiting for ever. Moving the
// deadline re-arms it. Single-threaded: use it on its executor's thread
// only. The action is never called after the Deadline is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace postern::base {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(boost::asio::any_io_executor ex, std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the deadline to until; an earlier setting no longer counts.
  void Set(Clock::time_point until);
  void SetAfter(Clock::duration d) { Set(Clock::now() + d); }
  // No deadline until the next Set.
  void Clear();
  // True once the watchdog has fired for the current setting.
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace postern::base
