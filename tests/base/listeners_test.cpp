// Our own listeners as outbound delivery sees them: which exchanger
// addresses would reach this very server.
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/listeners.h"

namespace postern::base {
namespace {

using boost::asio::ip::make_address;

TEST(ListenerSet, AnAddressReachesUsOnTheSamePortThroughAnExactOrWildcardListener) {
  ListenerSet set;
  set.Add(make_address("127.0.0.7"), 2525);
  set.Add(make_address("::"), 25);          // dual stack: every local address
  set.Add(make_address("0.0.0.0"), 587);    // IPv4 only
  set.Add(make_address("192.0.2.55"), 465);  // not ours, but listened on as given
  struct Case {
    const char* addr;
    uint16_t port;
    bool reaches;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.7", 2525, true},
           {"::ffff:127.0.0.7", 2525, true},
           {"127.0.0.8", 2525, false},
           {"127.0.0.7", 25, true},  // through the wildcard
           {"127.9.9.9", 25, true},  // all of 127/8 is this host
           {"::1", 25, true},
           {"192.0.2.1", 25, false},  // someone else's
           {"127.0.0.1", 587, true},
           {"::1", 587, false},  // an IPv4 wildcard takes no IPv6
           {"192.0.2.55", 465, true},
           {"127.0.0.1", 26, false},
       }) {
    EXPECT_EQ(set.Reaches(make_address(c.addr), c.port), c.reaches)
        << c.addr << " port " << c.port;
  }
  set.Remove(make_address("::"), 25);
  EXPECT_FALSE(set.Reaches(make_address("127.0.0.1"), 25));
  EXPECT_TRUE(set.Reaches(make_address("127.0.0.7"), 2525));
}

}  // namespace
}  // namespace postern::base
