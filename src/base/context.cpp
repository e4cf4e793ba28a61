// Cancellation signal; see context.h.
#include "base/context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace postern::base {

Context::Context(boost::asio::any_io_executor ex) : timer_(ex) {
  timer_.expires_at(boost::asio::steady_timer::time_point::max());
}

void Context::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The timer belongs to its executor's thread; cancel it there.
  boost::asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
}

boost::asio::awaitable<void> Context::Wait() {
  if (Cancelled()) co_return;
  // Ends with operation_aborted both on Cancel() and when an awaitable
  // operator cancels this branch because the other one won.
  boost::system::error_code ec;
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace postern::base
