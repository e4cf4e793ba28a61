// The cancellation signal of the process: cancelled once (by SIGINT), seen
// by every long-running task. Cancelled() may be asked from any thread;
// Wait() suspends a coroutine until cancellation and may be raced against
// other work with Asio's awaitable operators.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace postern::base {

class Context {
 public:
  explicit Context(boost::asio::any_io_executor ex);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Idempotent and safe from any thread.
  void Cancel();
  // Completes when the context is cancelled (at once if it already is).
  boost::asio::awaitable<void> Wait();

 private:
  std::atomic<bool> cancelled_{false};
  boost::asio::steady_timer timer_;
};

}  // namespace postern::base
