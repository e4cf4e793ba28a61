// The guard's checks as tables: which remote addresses count as loopback,
// which Authorization values carry the token, and the environment switches.
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "controlapi/internal.h"

namespace postern::controlapi {
namespace {

TEST(RemoteIsLoopback, OnlyLoopbackAddressesInAnyWrittenFormPass) {
  const struct {
    const char* remote;
    bool loopback;
  } rows[] = {
      {"127.0.0.1:5555", true},
      {"127.0.0.5:1234", true},
      {"127.255.255.254:1", true},
      {"[::1]:8081", true},
      {"[::ffff:127.0.0.1]:8081", true},
      {"[::ffff:127.9.9.9]:1", true},
      {"::1", true},  // no port: the whole text is the host
      {"127.0.0.1", true},
      {"[::1]", true},
      {" 127.0.0.1 :80", true},
      {"10.0.0.1:5555", false},
      {"128.0.0.1:5555", false},
      {"[::2]:8081", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"[::127.0.0.1]:80", false},  // IPv4-compatible, not mapped
      {"[fe80::1%lo]:80", false},
      {"localhost:80", false},
      {"127.0.0.1.evil:80", false},
      {"127.000.000.001:80", false},
      {"", false},
      {"garbage", false},
      {"[::1:80", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(remoteIsLoopback(row.remote), row.loopback) << '"' << row.remote << '"';
  }
}

// The prefix "Bearer " is matched with its case, so "bearer s3cret-token" fails although the token
// in it is right. The two near misses, one character short and one too long, show that the whole
// token has to match and not just a beginning.
TEST(TokenAccepted, BearerOrBareTokenPassesAndEverythingElseFails) {
  const std::string token = "s3cret-token";
  const struct {
    // No value means the header is absent and "" that it is there but empty; both fail while a
    // token is configured.
    std::optional<std::string> header;
    bool ok;
  } rows[] = {
      {std::nullopt, false},
      {"", false},
      {"Bearer s3cret-token", true},
      {"Bearer s3cret-token   ", true},
      {"  s3cret-token", true},
      {"s3cret-token", true},
      {"bearer s3cret-token", false},
      {"Bearer  s3cret-token", true},  // one prefix blank, the rest trimmed
      {"Token s3cret-token", false},
      {"Bearer s3cret-toke", false},
      {"Bearer s3cret-tokenX", false},
      {"Basic czNjcmV0LXRva2Vu", false},
  };
  for (const auto& row : rows) {
    // The view points into row.header, which belongs to the rows array and so outlives the call.
    const std::optional<std::string_view> header =
        row.header ? std::optional<std::string_view>(*row.header) : std::nullopt;
    EXPECT_EQ(tokenAccepted(header, token), row.ok) << row.header.value_or("<none>");
  }
  EXPECT_TRUE(tokenAccepted(std::nullopt, "")) << "no token configured: no check";
  EXPECT_TRUE(tokenAccepted("Bearer anything", ""));
}

// Only the word true switches the API on, in any case and with blanks around it; "1" and "yes"
// leave it off. An address of nothing but blanks counts as unset and gives the default.
TEST(ReadSettings, SwitchesAreTrimmedAndDefaulted) {
  const struct {
    const char* enabled;
    const char* addr;
    bool wantEnabled;
    const char* wantAddr;
  } rows[] = {
      {" TRUE ", nullptr, true, "127.0.0.1:8081"},
      {"true", "  ", true, "127.0.0.1:8081"},
      {"True", " [::1]:9000 ", true, "[::1]:9000"},
      {"1", nullptr, false, "127.0.0.1:8081"},
      {"yes", nullptr, false, "127.0.0.1:8081"},
      {nullptr, nullptr, false, "127.0.0.1:8081"},
  };
  for (const auto& row : rows) {
    // The environment belongs to the process, so each row sets or removes both variables. Without
    // the unsetenv the row after "[::1]:9000" would still read that address where it expects the
    // default.
    row.enabled ? ::setenv("MAILCONTROL_ENABLED", row.enabled, 1) : ::unsetenv("MAILCONTROL_ENABLED");
    row.addr ? ::setenv("MAILCONTROL_HTTP_ADDR", row.addr, 1) : ::unsetenv("MAILCONTROL_HTTP_ADDR");
    ::setenv("MAILCONTROL_TOKEN", " tok ", 1);
    const Settings s = ReadSettings();
    EXPECT_EQ(s.Enabled, row.wantEnabled) << (row.enabled ? row.enabled : "<unset>");
    EXPECT_EQ(s.Addr, row.wantAddr);
    EXPECT_EQ(s.Token, "tok");
  }
  ::unsetenv("MAILCONTROL_ENABLED");
  ::unsetenv("MAILCONTROL_HTTP_ADDR");
  ::unsetenv("MAILCONTROL_TOKEN");
}

}  // namespace
}  // namespace postern::controlapi
