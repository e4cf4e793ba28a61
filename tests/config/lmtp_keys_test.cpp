// The LMTP keys of the server section: absent they change nothing a file
// says when saved; set they survive a save and compile to where the peer
// listens; anything else is refused with the key's name.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/internal.h"
#include "testenv.h"

namespace postern::config {
namespace {

// Puts mailbox_transport and lmtp_address into the server section of an otherwise valid config,
// then checks the saved text and the compiled LMTP settings. withServer builds the text for both
// tests. ParseYAML accepts every variant here, and it is CompileTest that refuses bad ones, naming
// the key. The "%s" only marks a place to be replaced and is not used as a printf format.
constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n%s"
    "domains:\n  - name: example.com\n    local_delivery: true\n"
    "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n";

// The lines passed in must bring their own two-space indent and final newline, or the domains key
// after them would no longer start a line. An empty string just removes the marker.
std::string withServer(const std::string& lines) {
  std::string text = kBase;
  text.replace(text.find("%s"), 2, lines);
  return text;
}

TEST(LMTPKeys, AbsentNothingIsWrittenSetTheySurviveASave) {
  testing::ScopedEnv env;
  auto plain = ParseYAML(withServer(""));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string before = EncodeYAML(*plain);
  EXPECT_EQ(before.find("mailbox_transport"), std::string::npos) << before;
  EXPECT_EQ(before.find("lmtp_address"), std::string::npos) << before;
  auto cfg = CompileTest(*plain);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_FALSE(cfg->LMTP.Enabled);

  auto set = ParseYAML(withServer("  mailbox_transport: lmtp\n  lmtp_address: /run/dovecot/lmtp\n"));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  const std::string text = EncodeYAML(*set);
  EXPECT_NE(text.find("  mailbox_transport: lmtp\n  lmtp_address: /run/dovecot/lmtp\n"),
            std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeYAML(*back), text);
}

TEST(LMTPKeys, CompileToThePeersAddressOrAreRefusedByName) {
  testing::ScopedEnv env;
  // For a refused case only `err` is compared. Otherwise either `socket` is set, or `host` and
  // `port` are, and the rest stays empty or 0. "[::1]:2424" gives host ::1 and port 2424, while
  // "::1:24" without brackets is refused, as are ports 0 and 65536, just outside the valid range.
  struct Case {
    std::string lines;
    const char* err;  // "" when it compiles
    std::string socket, host;
    uint16_t port;
  } cases[] = {
      {"  mailbox_transport: LMTP\n  lmtp_address: \" /run/dovecot/lmtp \"\n", "",
       "/run/dovecot/lmtp", "", 0},
      {"  mailbox_transport: lmtp\n  lmtp_address: 127.0.0.1:24\n", "", "", "127.0.0.1", 24},
      {"  mailbox_transport: lmtp\n  lmtp_address: \"[::1]:2424\"\n", "", "", "::1", 2424},
      {"  mailbox_transport: lmtp\n  lmtp_address: dovecot.internal:24\n", "", "",
       "dovecot.internal", 24},
      {"  mailbox_transport: smtp\n", "server.mailbox_transport: unknown \"smtp\"", "", "", 0},
      {"  mailbox_transport: lmtp\n", "server.lmtp_address: required", "", "", 0},
      {"  lmtp_address: /run/dovecot/lmtp\n", "server.lmtp_address: needs mailbox_transport",
       "", "", 0},
      {"  mailbox_transport: lmtp\n  lmtp_address: localhost\n",
       "server.lmtp_address: want a socket path or host:port", "", "", 0},
      {"  mailbox_transport: lmtp\n  lmtp_address: \"::1:24\"\n",
       "server.lmtp_address: want a socket path or host:port", "", "", 0},
      {"  mailbox_transport: lmtp\n  lmtp_address: h:0\n",
       "server.lmtp_address: want a socket path or host:port", "", "", 0},
      {"  mailbox_transport: lmtp\n  lmtp_address: h:65536\n",
       "server.lmtp_address: want a socket path or host:port", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto root = ParseYAML(withServer(c.lines));
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    auto cfg = CompileTest(*root);
    // An expected error ends the case here, since a refused config has no LMTP fields to read.
    if (*c.err != '\0') {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_NE(cfg.error().Message().find(c.err), std::string::npos) << cfg.error().Message();
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_TRUE(cfg->LMTP.Enabled);
    // The first case writes the path with spaces around it inside the quotes; they must be gone
    // here.
    EXPECT_EQ(cfg->LMTP.SocketPath, c.socket);
    EXPECT_EQ(cfg->LMTP.Host, c.host);
    EXPECT_EQ(cfg->LMTP.Port, c.port);
  }
}

}  // namespace
}  // namespace postern::config
