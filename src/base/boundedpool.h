// A small pool of its own for work that anyone can ask for in bulk, such as
// password checks: its threads are few, may run at a lower CPU priority
// (a higher nice value), and at most MaxPending jobs are queued or running
// at once; TryRunBlocking refuses the rest at once instead of queueing
// them. So a flood of such work waits on itself and never on the blocking
// pool that mail intake uses, nor takes the CPU from it. Thread-safe; the
// awaiting coroutine resumes on its own executor.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"

namespace postern::base {

class BoundedPool {
 public:
  // niceness: added to each pool thread's nice value before its first job
  // (0: as the process); a value the system refuses is left at that.
  BoundedPool(std::size_t threads, std::size_t maxPending, int niceness = 0)
      : pool_(threads > 0 ? threads : 1),
        max_(maxPending > 0 ? maxPending : 1),
        niceness_(niceness) {}

  // Takes one of the MaxPending places; false when none is free.
  bool TryReserve() {
    std::size_t n = pending_.load(std::memory_order_relaxed);
    while (n < max_) {
      if (pending_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void Release() { pending_.fetch_sub(1, std::memory_order_acq_rel); }

  // Called on a pool thread before each job: lowers its priority once.
  void EnterThread() const;

  std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  std::size_t MaxPending() const { return max_; }
  BlockingPool& Threads() { return pool_; }

 private:
  BlockingPool pool_;
  const std::size_t max_;
  const int niceness_;
  std::atomic<std::size_t> pending_{0};
};

// Runs fn() on the pool and gives its result, or nullopt at once when the
// pool already holds MaxPending jobs. fn's result must be movable and not
// void; an exception fn throws is rethrown here, as with RunBlocking.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> TryRunBlocking(BoundedPool& pool, F fn) {
  static_assert(!std::is_void_v<R>, "TryRunBlocking needs a result to tell a refusal apart");
  if (!pool.TryReserve()) co_return std::nullopt;
  // The place is given back on the pool thread once fn has returned (or
  // thrown), so Pending counts what is queued and running.
  auto job = [&pool, fn = std::move(fn)]() mutable -> R {
    struct Done {
      BoundedPool& pool;
      ~Done() { pool.Release(); }
    } done{pool};
    pool.EnterThread();
    return fn();
  };
  R result = co_await RunBlocking(pool.Threads(), std::move(job));
  co_return std::optional<R>(std::move(result));
}

}  // namespace postern::base
