// Listening sockets from "host:port" texts: literal addresses are bound
// directly, names are resolved through Asio's asynchronous resolver, an
// empty host means every interface (dual-stack where the system has IPv6).
#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/hostport.h"
#include "web/server_state.h"

namespace postern::web {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

asio::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor ex,
                                                                  const std::string& host,
                                                                  const std::string& port) {
  unsigned num = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), num);
  const bool numeric = !port.empty() && ec == std::errc() && end == port.data() + port.size();
  if (numeric && num > 65535) co_return base::Fail("invalid port " + port);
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
  if (err) co_return base::Fail(base::Error::FromCode("lookup", host, std::error_code(err)));
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  // A name like "localhost" listens on its IPv4 address, as operators expect.
  std::ranges::stable_partition(eps, [](const tcp::endpoint& e) { return e.address().is_v4(); });
  if (eps.empty()) co_return base::Fail("lookup " + host + ": no such host");
  co_return eps;
}

base::Result<tcp::acceptor> bindFirst(asio::any_io_executor ex,
                                      const std::vector<tcp::endpoint>& eps) {
  std::optional<base::Error> firstErr;
  for (const tcp::endpoint& ep : eps) {
    tcp::acceptor acc(ex);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!firstErr) firstErr = base::Error::FromCode("socket", "", std::error_code(ec));
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return base::Fail(base::Error::FromCode("bind", "", std::error_code(ec)));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Error::FromCode("listen", "", std::error_code(ec)));
    return acc;
  }
  return base::Fail(firstErr.value_or(base::Error("no address to listen on")));
}

}  // namespace

asio::awaitable<base::Result<tcp::acceptor>> OpenListener(asio::any_io_executor ex,
                                                          std::string addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) co_return base::Fail("listen tcp: " + hp.error().Message());
  auto eps = co_await resolve(ex, hp->first, hp->second);
  if (!eps) co_return base::FailWrap(prefix, eps.error());
  auto acc = bindFirst(ex, *eps);
  if (!acc) co_return base::FailWrap(prefix, acc.error());
  co_return std::move(*acc);
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return out + ":" + std::to_string(ep.port());
}

}  // namespace postern::web
