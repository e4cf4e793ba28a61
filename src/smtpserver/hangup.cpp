// Reply, shut down, drain, close; see hangup.h. The drain buffer lives in
// the coroutine frame only while a connection is being ended.
#include "smtpserver/hangup.h"

#include <array>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.h"

namespace postern::smtpserver {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> DrainAndClose(asio::ip::tcp::socket& sock, std::chrono::milliseconds time) {
  error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    base::Deadline deadline(sock.get_executor(), [&sock] {
      error_code ignored;
      sock.cancel(ignored);
    });
    deadline.SetAfter(time);
    std::array<char, 2048> sink;
    std::size_t drained = 0;
    while (drained < kMaxDrainBytes) {
      drained += co_await sock.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // the client's end of stream, a reset, or the time is up
    }
  }
  sock.close(ec);
}

asio::awaitable<void> RefuseAndClose(asio::ip::tcp::socket sock, std::string reply,
                                     std::chrono::milliseconds time) {
  bool written = false;
  {
    base::Deadline deadline(sock.get_executor(), [&sock] {
      error_code ignored;
      sock.cancel(ignored);
    });
    deadline.SetAfter(time);
    error_code ec;
    co_await asio::async_write(sock, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    written = !ec;
  }
  if (!written) {
    error_code ignored;
    sock.close(ignored);
    co_return;
  }
  co_await DrainAndClose(sock, time);
}

}  // namespace postern::smtpserver
