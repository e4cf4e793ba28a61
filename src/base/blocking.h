// The blocking pool: a small fixed set of threads for work that must not run
// on the network thread (fsync, directory scans, bcrypt). A fixed size also
// caps concurrent fsyncs, which this class of disk serves best near eight.
// RunBlocking hands a function to the pool and resumes the awaiting
// coroutine on its own executor with the function's result, or with the
// exception it threw.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace postern::base {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 8) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  // Waits for queued work and stops the threads.
  void Join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

// Runs fn() on the pool; the coroutine resumes on its own executor with
// fn's result. Errors should be values; should fn throw all the same, the
// exception is rethrown in the awaiting coroutine (the pool thread and the
// process carry on). The result must be movable.
//
// The rule for fn, which runs on a pool thread while the awaiting coroutine
// is suspended: what it refers to must outlive it. A reference into the
// coroutine's frame holds only as long as the frame, and destroying the
// coroutine's executor (its io_context) destroys the frame under a running
// fn. Hence: whoever owns a pool joins it before destroying an executor
// whose coroutines await it (the process never tears its loop down, it
// ends with _Exit; the certificate manager's runner and the test fixtures
// declare the executor first, so the pool goes first). Work that may not
// rely on that order takes what it needs by value or by shared ownership
// (a shared_ptr to the caller's state, shared_from_this()), as the queue
// manager's does. Name such a closure and move it in: g++ 12 destroys a
// closure that owns memory twice when it is a temporary inside a co_await
// expression.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> RunBlocking(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool](auto handler, F f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool.pool(), [handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
            std::exception_ptr failure;
            try {
              f();
            } catch (...) {
              failure = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), failure]() mutable {
              std::move(handler)(failure);
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    using Signature = void(std::exception_ptr, std::optional<R>);
    std::optional<R> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [&pool](auto handler, F f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool.pool(), [handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
            std::exception_ptr failure;
            std::optional<R> result;
            try {
              result.emplace(f());
            } catch (...) {
              failure = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), failure,
                            result = std::move(result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
  }
}

}  // namespace postern::base
