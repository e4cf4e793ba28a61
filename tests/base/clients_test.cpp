// Connections per client network: the limit, loopback's exemption,
// IPv4-mapped addresses counted as the IPv4 they are, an IPv6 /64 counted
// as one client, and nothing remembered for a network once its last
// connection ends.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/clients.h"

namespace postern::base {
namespace {

using boost::asio::ip::make_address;

TEST(ClientNetwork, IPv4ItselfIPv6ItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::", "2001:db8:1:2::"},
      {"fe80::1", "fe80::"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ClientNetwork(make_address(in)), make_address(want)) << in;
  }
}

TEST(ClientCounts, AdmitsUpToTheLimitPerNetworkWithLoopbackExempt) {
  struct Step {
    const char* op;  // "admit" or "release"
    const char* addr;
    bool admitted;  // for "admit"
  };
  const std::vector<Step> steps = {
      {"admit", "192.0.2.7", true},
      {"admit", "192.0.2.7", true},
      {"admit", "192.0.2.7", false},         // the third from one address
      {"admit", "::ffff:192.0.2.7", false},  // the same client over a dual-stack socket
      {"admit", "192.0.2.8", true},          // its neighbour is not affected
      {"admit", "2001:db8::7", true},
      {"admit", "2001:db8::8", true},        // the same /64
      {"admit", "2001:db8::ffff:1:2:3", false},
      {"admit", "2001:db8:0:1::7", true},    // the next /64 is another client
      {"admit", "127.0.0.1", true},  // loopback: never counted
      {"admit", "127.0.0.1", true},
      {"admit", "127.0.0.1", true},
      {"admit", "127.9.9.9", true},
      {"admit", "::1", true},
      {"admit", "::1", true},
      {"admit", "::1", true},
      {"admit", "::ffff:127.0.0.1", true},
      {"release", "::ffff:192.0.2.7", false},  // one of the two ends
      {"admit", "192.0.2.7", true},
      {"admit", "192.0.2.7", false},
  };
  ClientCounts counts(2);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.addr);
    if (std::string(s.op) == "admit") {
      EXPECT_EQ(counts.Admit(make_address(s.addr)), s.admitted);
    } else {
      counts.Release(make_address(s.addr));
    }
  }
  EXPECT_EQ(counts.Tracked(), 4u);
  for (const char* addr : {"192.0.2.7", "192.0.2.7", "192.0.2.8", "2001:db8::7", "2001:db8::8",
                           "2001:db8:0:1::7", "127.0.0.1", "::1"}) {
    counts.Release(make_address(addr));
  }
  EXPECT_EQ(counts.Tracked(), 0u);
}

}  // namespace
}  // namespace postern::base
