// Sessions per client address: the limit, loopback's exemption, IPv4-mapped
// addresses counted as the IPv4 they are, and nothing remembered for an
// address once its last session ends.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "smtpserver/admission.h"

namespace postern::smtpserver {
namespace {

using boost::asio::ip::make_address;

TEST(AddressCounts, AdmitsUpToTheLimitPerAddressWithLoopbackExempt) {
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
      {"admit", "2001:db8::7", true},
      {"admit", "2001:db8::7", false},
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
  AddressCounts counts(2);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.addr);
    if (std::string(s.op) == "admit") {
      EXPECT_EQ(counts.Admit(make_address(s.addr)), s.admitted);
    } else {
      counts.Release(make_address(s.addr));
    }
  }
  EXPECT_EQ(counts.Tracked(), 3u);
  for (const char* addr : {"192.0.2.7", "192.0.2.7", "192.0.2.8", "2001:db8::7", "2001:db8::7",
                           "127.0.0.1", "::1"}) {
    counts.Release(make_address(addr));
  }
  EXPECT_EQ(counts.Tracked(), 0u);
}

}  // namespace
}  // namespace postern::smtpserver
