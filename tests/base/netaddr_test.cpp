// IPv4-mapped IPv6 addresses come back as the IPv4 they carry; every other
// address, IPv4 or IPv6 (loopback and the IPv4-compatible form included),
// stays as it is, family and all.
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace postern::base {
namespace {

using boost::asio::ip::make_address;

TEST(Unmapped, OnlyIPv4MappedIPv6BecomesIPv4) {
  const struct {
    const char* in;
    const char* want;
    bool v4;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:0.0.0.0", "0.0.0.0", true},
      {"192.0.2.7", "192.0.2.7", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"2001:db8::7", "2001:db8::7", false},
      {"::1", "::1", false},
      {"::", "::", false},
      // Not mapped: the deprecated IPv4-compatible form and a near miss.
      {"::192.0.2.7", "::192.0.2.7", false},
      {"::fffe:192.0.2.7", "::fffe:192.0.2.7", false},
  };
  for (const auto& c : cases) {
    const auto got = Unmapped(make_address(c.in));
    EXPECT_EQ(got, make_address(c.want)) << c.in;
    EXPECT_EQ(got.is_v4(), c.v4) << c.in;
  }
}

}  // namespace
}  // namespace postern::base
