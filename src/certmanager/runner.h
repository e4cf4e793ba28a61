// The manager's own event loop: one thread running a private io_context for
// the polling task, the challenge listener and ACME issuance, plus one
// blocking-pool thread for their file work. Private, because Stop must be
// able to wait for these tasks from any thread, also after the process's
// loop has stopped. Sleep and OnStop belong to the loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/blocking.h"
#include "base/time.h"

namespace postern::certmanager {

class runner {
 public:
  runner();
  ~runner();
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  boost::asio::io_context& io() { return io_; }
  base::BlockingPool& pool() { return pool_; }

  // Starts task on the loop, cancellable by Shutdown (operations in flight,
  // such as an HTTP request to a silent peer, end at once). Call before Run.
  void Spawn(boost::asio::awaitable<void> task);
  // Starts the thread; spawn the tasks first.
  void Run();
  // Waits d; false when the runner is stopping (at once or during the wait).
  boost::asio::awaitable<bool> Sleep(base::Duration d);
  bool Stopping() const { return stopping_.load(); }
  // fn runs on the loop's thread when shutdown begins.
  void OnStop(std::function<void()> fn) { onStop_.push_back(std::move(fn)); }
  // Asks every task to end, gives them grace to finish, then stops the loop
  // and joins both threads. Call once, from outside the loop.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  boost::asio::io_context io_;
  base::BlockingPool pool_{1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::set<boost::asio::steady_timer*> sleepers_;
  std::vector<std::function<void()>> onStop_;
  std::list<boost::asio::cancellation_signal> cancels_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace postern::certmanager
