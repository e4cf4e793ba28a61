// Resolving and binding listeners; see listen.h. Resolution never blocks
// the network thread: literals need no lookup, names go to Asio's resolver.
#include "base/listen.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/netaddr.h"

namespace postern::base {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The endpoints to try, best first.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor ex,
                                                            const std::string& host,
                                                            const std::string& port) {
  unsigned num = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), num);
  const bool numeric = !port.empty() && ec == std::errc() && end == port.data() + port.size();
  if (numeric && num > 65535) co_return Fail("invalid port " + port);
  if (numeric) {
    const auto p = static_cast<unsigned short>(num);
    if (host.empty()) {
      // Dual-stack first; a system without IPv6 falls back to IPv4.
      co_return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), p),
                                           tcp::endpoint(tcp::v4(), p)};
    }
    error_code parseErr;
    const auto literal = asio::ip::make_address(host, parseErr);
    if (!parseErr) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, p)};
  }
  tcp::resolver resolver(ex);
  error_code err;
  auto results = co_await resolver.async_resolve(host, port, tcp::resolver::passive,
                                                 asio::redirect_error(asio::use_awaitable, err));
  if (err) co_return Fail(Error::FromCode("lookup", host, std::error_code(err)));
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  // Every interface (a port given by its service name) is dual stack first,
  // as with a number; a name like "localhost" listens on its IPv4 address,
  // as operators expect.
  const bool v6First = host.empty();
  std::ranges::stable_partition(
      eps, [v6First](const tcp::endpoint& e) { return e.address().is_v6() == v6First; });
  if (eps.empty()) co_return Fail("lookup " + host + ": no such host");
  co_return eps;
}

// Opens the first endpoint whose address family the system supports.
Result<tcp::acceptor> bindFirst(asio::any_io_executor ex, const std::vector<tcp::endpoint>& eps) {
  std::optional<Error> firstErr;
  for (const tcp::endpoint& ep : eps) {
    tcp::acceptor acc(ex);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!firstErr) firstErr = Error::FromCode("socket", "", std::error_code(ec));
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return Fail(Error::FromCode("bind", "", std::error_code(ec)));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::FromCode("listen", "", std::error_code(ec)));
    return acc;
  }
  return Fail(firstErr.value_or(Error("no address to listen on")));
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> OpenListener(asio::any_io_executor ex, std::string host,
                                                    std::string port) {
  auto eps = co_await resolve(ex, host, port);
  if (!eps) co_return std::unexpected(eps.error());
  co_return bindFirst(ex, *eps);
}

std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address addr = Unmapped(ep.address());
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return out + ":" + std::to_string(ep.port());
}

}  // namespace postern::base
