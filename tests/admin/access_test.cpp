// Host check, CSRF comparison and the client address the login limiter
// keys on.
#include <string>

#include <gtest/gtest.h>

#include "admin/access.h"
#include "config/admin.h"

namespace postern::admin {
namespace {

TEST(HostAllowed, Table) {
  config::AdminSettings admin;
  admin.BaseHosts = {"mail.example.org", " admin.example.net "};
  struct Case {
    const char* host;
    bool withSettings;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true, true},
      {"LOCALHOST:8080", true, true},
      {"127.0.0.1:8443", true, true},
      {"[::1]:8080", true, true},
      {"[::1]", true, true},
      {"::1", true, true},
      {"Mail.Example.ORG", true, true},
      {"mail.example.org:9999", true, true},
      {"admin.example.net", true, true},
      {"127.0.0.2", true, false},
      {"", true, false},
      {"evil.example.com", true, false},
      {"mail.example.org.evil.com", true, false},
      {"localhost.evil.com", true, false},
      {"[127.0.0.1]:80", true, true},
      {"[::2]:80", true, false},
      // Without settings only the loopback names pass.
      {"mail.example.org", false, false},
      {"localhost:2526", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAllowed(c.host, c.withSettings ? &admin : nullptr), c.allowed)
        << "Host: " << c.host << (c.withSettings ? " (admin)" : " (lite)");
  }
}

// Trimmed, "  " becomes empty, and ":80" has an empty host before its port. Comparing the two as
// they stand would match, so blank entries must not count.
TEST(HostAllowed, BlankBaseHostDoesNotAdmitEmptyHost) {
  config::AdminSettings admin;
  admin.BaseHosts = {"", "  "};
  EXPECT_FALSE(hostAllowed("", &admin));
  EXPECT_FALSE(hostAllowed(":80", &admin));
}

TEST(HostOfHeader, SplitsPortsTheUsualWay) {
  EXPECT_EQ(hostOfHeader("Example.COM:80"), "example.com");
  EXPECT_EQ(hostOfHeader("[::1]:80"), "::1");
  // Brackets go only together with a port. A bare "[::1]" keeps them, which is why the table above
  // needs both spellings to pass.
  EXPECT_EQ(hostOfHeader("[::1]"), "[::1]");
  EXPECT_EQ(hostOfHeader("::1"), "::1");
  EXPECT_EQ(hostOfHeader("localhost:"), "localhost");
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual("0123abcd", "0123abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("0123abcd", "0123abce"));
  EXPECT_FALSE(constantTimeEqual("0123abcd", "1123abcd"));
  EXPECT_FALSE(constantTimeEqual("0123abcd", "0123abc"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  // The explicit length 4 keeps the zero byte inside the string. A comparison that stopped at it
  // would see "ab" twice and call them equal.
  EXPECT_FALSE(constantTimeEqual(std::string("ab\0c", 4), std::string("ab\0d", 4)));
}

TEST(RemoteIP, DropsThePort) {
  EXPECT_EQ(remoteIP("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(remoteIP("[::1]:5555"), "::1");
  // With no port to cut, the address comes back whole.
  EXPECT_EQ(remoteIP("10.1.2.3"), "10.1.2.3");
}

}  // namespace
}  // namespace postern::admin
