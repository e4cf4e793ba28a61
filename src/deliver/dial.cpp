// Dialling out; see dialogue.h. One budget of time covers the name's
// lookup and every address tried; an address that would reach our own
// listeners is never dialled.
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/listeners.h"
#include "deliver/dialogue.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSelfLoop = "mail loop: MX points back to this host";

}  // namespace

// Opens a connection to host (a name or an IP literal) within timeout: the
// name's lookup and every one of its addresses in turn share that budget.
// Addresses that reach this server's own listeners are left out. The error
// text names the address for host names, whose addresses the detail would
// otherwise not show.
asio::awaitable<std::expected<std::shared_ptr<Conn>, DialError>> dial(
    const Client& client, const std::string& host, uint16_t port, base::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto budget_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  std::vector<asio::ip::address> addrs;
  error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  const bool is_literal = !parse_ec;
  if (is_literal) {
    addrs.push_back(literal);
  } else if (!client.DNS) {
    co_return std::unexpected(DialError{"lookup " + host + ": no resolver"});
  } else {
    auto found = co_await client.DNS->LookupHost(host, timeout);
    if (!found) co_return std::unexpected(DialError{found.error().Message()});
    addrs = std::move(*found);
    if (addrs.empty()) co_return std::unexpected(DialError{"lookup " + host + ": no addresses"});
  }
  // Our own listener would take the message back into our own queue, and
  // round it would go.
  if (client.Self) {
    std::erase_if(addrs, [&](const asio::ip::address& a) {
      return client.Self->Reaches(a, port);
    });
    if (addrs.empty()) co_return std::unexpected(DialError{std::string(kSelfLoop), true});
  }

  std::string first_error;
  for (const auto& addr : addrs) {
    auto left = budget_end - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (first_error.empty()) first_error = "timed out";
      break;
    }
    auto c = std::make_shared<Conn>(ex);
    c->deadline.SetAfter(left);
    error_code ec;
    tcp::endpoint ep(addr, port);
    co_await c->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !c->deadline.Expired()) {
      c->deadline.Clear();
      co_return c;
    }
    std::string why = ioText(*c, ec);
    if (!is_literal) why = dialAddress(addr.to_string(), port) + ": " + why;
    if (first_error.empty()) first_error = std::move(why);
  }
  co_return std::unexpected(DialError{first_error});
}

}  // namespace postern::deliver::detail
