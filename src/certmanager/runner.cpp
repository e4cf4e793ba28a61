// The manager's own event loop; see runner.h.
#include "certmanager/runner.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace postern::certmanager {

namespace asio = boost::asio;

runner::runner() = default;

runner::~runner() {
  if (thread_.joinable()) Shutdown(std::chrono::milliseconds(0));
}

void runner::Spawn(asio::awaitable<void> task) {
  auto& signal = cancels_.emplace_back();
  asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

void runner::Run() {
  thread_ = std::thread([this] {
    io_.run();
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  });
}

asio::awaitable<bool> runner::Sleep(base::Duration d) {
  if (stopping_) co_return false;
  asio::steady_timer timer(io_, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  sleepers_.insert(&timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  sleepers_.erase(&timer);
  co_return !stopping_;
}

void runner::Shutdown(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) {
    // Never ran (or already shut down): nothing to wait for.
    pool_.Join();
    return;
  }
  asio::post(io_, [this] {
    stopping_ = true;
    for (auto* timer : sleepers_) timer->cancel();
    for (auto& fn : onStop_) fn();
    for (auto& signal : cancels_) signal.emit(asio::cancellation_type::terminal);
  });
  {
    std::unique_lock lock(doneMu_);
    if (!doneCv_.wait_for(lock, grace, [this] { return done_; })) io_.stop();
  }
  if (thread_.joinable()) thread_.join();
  // Blocking work still queued finishes before the loop it reports to goes.
  pool_.Join();
}

}  // namespace postern::certmanager
