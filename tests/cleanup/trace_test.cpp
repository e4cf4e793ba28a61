// The Received: line intake writes, and intake with the session's options:
// the line lands on top of the stored message (and only there), an
// authenticated client's foreign recipients are relayed.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "cleanup/accept.h"
#include "cleanup/trace.h"
#include "config/config.h"
#include "message/meta.h"
#include "message/parse.h"
#include "queue/repository.h"
#include "router/router.h"
#include "support/tempdir.h"

namespace postern::cleanup {
namespace {

const base::Time kWhen = base::Time::FromUnixNanos(1700000000LL * 1000000000LL);

TEST(Trace, ReceivedLineNamesClientHostProtocolIdAndSingleRecipient) {
  const Trace t{"client.example", "192.0.2.1", "ESMTPSA"};
  EXPECT_EQ(ReceivedLine(t, "mx.example", "17-ab", {"a@example.org"}, kWhen),
            "Received: from client.example ([192.0.2.1])\r\n"
            "\tby mx.example with ESMTPSA id 17-ab\r\n"
            "\tfor <a@example.org>; Tue, 14 Nov 2023 22:13:20 +0000\r\n");
  // Two recipients are not shown to each other.
  EXPECT_EQ(ReceivedLine(t, "mx.example", "17-ab", {"a@x", "b@x"}, kWhen),
            "Received: from client.example ([192.0.2.1])\r\n"
            "\tby mx.example with ESMTPSA id 17-ab; Tue, 14 Nov 2023 22:13:20 +0000\r\n");
}

TEST(Trace, ClientTextCannotBreakOutOfItsClause) {
  const std::string helo = "evil\rX-Injected: yes (comment) ; <a>" + std::string(400, 'h');
  const std::string line =
      ReceivedLine({helo, "IPv6:::1", "ESMTP"}, "mx", "id", {"x@y\r\nBcc: z"}, kWhen);
  // Exactly the three lines we write, each ending in CR LF, no bare CR.
  std::size_t crlf = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r') {
      ASSERT_EQ(line[i + 1], '\n');
      ++crlf;
    }
  }
  EXPECT_EQ(crlf, 3u);
  EXPECT_EQ(line.find("(comment)"), std::string::npos);
  EXPECT_NE(line.find("from evil?X-Injected:?yes??comment???"), std::string::npos) << line;
  EXPECT_LT(line.find("\r\n"), 300u);  // the HELO name is cut
  EXPECT_EQ(message::CountHops(line + "\r\nbody\r\n"), 1);
}

TEST(Trace, ProtocolNames) {
  EXPECT_EQ(TraceProtocol(false, true, true), "SMTP");
  EXPECT_EQ(TraceProtocol(true, false, false), "ESMTP");
  EXPECT_EQ(TraceProtocol(true, true, false), "ESMTPS");
  EXPECT_EQ(TraceProtocol(true, false, true), "ESMTPA");
  EXPECT_EQ(TraceProtocol(true, true, true), "ESMTPSA");
}

TEST(Trace, RFC5322Dates) {
  EXPECT_EQ(base::FormatRFC5322(base::Time::FromUnixNanos(0)), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(base::FormatRFC5322(base::Time::FromUnixNanos(951782400LL * 1000000000LL + 5)),
            "Tue, 29 Feb 2000 00:00:00 +0000");
}

class AcceptOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = queue::NewRepository(tmp_.path() + "/queue");
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    q_.emplace(std::move(*q));
    config::MailboxYAML mb;
    mb.Address = "user@example.org";
    mb.LocalInbox = true;
    auto rt = router::Router::New({{"example.org", true}}, {mb}, {});
    ASSERT_TRUE(rt.has_value());
    rt_ = *rt;
    cfg_.Hostname = "mx.example";
  }
  postern::testing::TempDir tmp_;
  std::optional<queue::Repository> q_;
  std::shared_ptr<const router::Router> rt_;
  config::Config cfg_;
};

TEST_F(AcceptOptionsTest, TraceLineGoesOnTopOfTheStoredMessage) {
  const std::string raw = "Subject: hi\r\n\r\nbody\r\n";
  const Trace t{"c.example", "127.0.0.1", "ESMTP"};
  AcceptOptions opts;
  opts.Trace = t;
  message::Envelope env{"s@x", std::vector<std::string>{"user@example.org"}};
  auto id = Accept(*q_, *rt_, cfg_, env, raw, opts);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto stored = q_->ReadRaw(q_->IncomingPath(), *id);
  ASSERT_TRUE(stored.has_value());
  const std::string prefix = "Received: from c.example ([127.0.0.1])\r\n"
                             "\tby mx.example with ESMTP id " +
                             *id + "\r\n\tfor <user@example.org>; ";
  EXPECT_EQ(stored->substr(0, prefix.size()), prefix);
  EXPECT_EQ(stored->substr(stored->size() - raw.size()), raw);
  auto meta = q_->ReadMeta(q_->IncomingPath(), *id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ParsedHeaders.at("Subject"), "hi");
}

// The session lets an authenticated client name foreign recipients; intake
// plans them as relayed mail, as it would with relaying on.
TEST_F(AcceptOptionsTest, AuthenticatedClientsRelayWhereRelayingIsOff) {
  message::Envelope env{"user@example.org", std::vector<std::string>{"far@elsewhere.example"}};
  AcceptOptions opts;
  opts.Authenticated = true;
  auto id = Accept(*q_, *rt_, cfg_, env, "x\r\n", opts);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto meta = q_->ReadMeta(q_->IncomingPath(), *id);
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->Delivery->Actions->size(), 1u);
  EXPECT_EQ((*meta->Delivery->Actions)[0].Kind, message::kActionRelaySMTP);
}

}  // namespace
}  // namespace postern::cleanup
