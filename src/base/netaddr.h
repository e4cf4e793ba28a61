// IPv4 clients of a dual-stack socket arrive as IPv4-mapped IPv6
// (::ffff:192.0.2.1); whatever names, compares or counts an address turns
// it back into IPv4 first, through this one helper. Pure; nothing fails.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace postern::base {

// The IPv4 address an IPv4-mapped IPv6 address carries; any other address
// as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& addr);

}  // namespace postern::base
