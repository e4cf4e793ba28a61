// Listeners as every front end opens them: which address a host text binds
// (a literal as it is, a name on its IPv4 address, no host on the dual-stack
// wildcard that IPv4 clients reach too), port errors, and how an endpoint is
// named in logs.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/listen.h"

namespace postern::base {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

Result<tcp::acceptor> open(asio::io_context& io, const std::string& host,
                           const std::string& port) {
  std::optional<Result<tcp::acceptor>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.emplace(co_await OpenListener(io.get_executor(), host, port));
      },
      asio::detached);
  io.run();
  io.restart();
  return std::move(*got);
}

bool systemHasIPv6() {
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  return !ec;
}

TEST(OpenListener, BindsTheAddressTheHostNames) {
  const std::string wildcard = systemHasIPv6() ? "::" : "0.0.0.0";
  const struct {
    const char* host;
    std::string want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},  // a name listens on its IPv4 address first
      {"", wildcard},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto acc = open(io, c.host, "0");
    ASSERT_TRUE(acc) << c.host << ": " << acc.error().Message();
    const tcp::endpoint local = acc->local_endpoint();
    EXPECT_EQ(local.address(), make_address(c.want)) << c.host;
    EXPECT_NE(local.port(), 0) << c.host;
    // Every listener takes IPv4 clients, the IPv6 wildcard included.
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(tcp::endpoint(make_address("127.0.0.1"), local.port()), ec);
    EXPECT_FALSE(ec) << c.host << ": " << ec.message();
  }
}

TEST(OpenListener, RefusesAPortOutOfRange) {
  asio::io_context io;
  for (const char* host : {"127.0.0.1", ""}) {
    auto acc = open(io, host, "65536");
    ASSERT_FALSE(acc) << host;
    EXPECT_EQ(acc.error().Message(), "invalid port 65536") << host;
  }
}

TEST(EndpointText, IPv4PlainIPv6InBrackets) {
  const struct {
    const char* addr;
    unsigned short port;
    const char* want;
  } cases[] = {
      {"192.0.2.1", 25, "192.0.2.1:25"},
      {"::ffff:192.0.2.1", 25, "192.0.2.1:25"},
      {"2001:db8::1", 587, "[2001:db8::1]:587"},
      {"::1", 8080, "[::1]:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address(c.addr), c.port)), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace postern::base
