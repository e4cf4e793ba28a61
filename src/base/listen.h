// Listening sockets for every front end (SMTP and HTTP alike): a literal
// address is bound as it is, a name is resolved through Asio's asynchronous
// resolver, an empty host means every interface (dual stack where the
// system has IPv6). Failures are values naming the step: "lookup", "socket",
// "bind", "listen".
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace postern::base {

// Resolves host and port (a number or a service name) and binds the first
// address whose family the system supports: the wildcard "::" before
// "0.0.0.0" for an empty host, a name's IPv4 addresses before its IPv6
// ones. The socket reuses its address and takes IPv4 on an IPv6 wildcard.
// Errors read like "bind: address already in use"; callers add the
// listener's name.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> OpenListener(
    boost::asio::any_io_executor ex, std::string host, std::string port);

// "192.0.2.1:25" or "[2001:db8::1]:25"; an IPv4-mapped address as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace postern::base
