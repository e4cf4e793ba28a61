// Forwarding: the two trace lines go first and the original envelope sender
// stays; values that would forge header lines, and messages going round in
// a loop, are refused before dialling.
#include <gtest/gtest.h>

#include "../deliver/peer.h"
#include "forwarder/forward.h"

namespace postern::forwarder {
namespace {

using namespace deliver::testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

TEST(Trace, LinesGoInFrontOfTheUnchangedMessage) {
  EXPECT_EQ(prependTraceHeaders("Subject: x\r\n\r\nbody\r\n", "mx.here.test", "bob@there.test"),
            "X-Forwarded-By: mx.here.test\r\nX-Original-Envelope-To: bob@there.test\r\n"
            "Subject: x\r\n\r\nbody\r\n");
  // Added again even when the message already carries them.
  EXPECT_EQ(prependTraceHeaders("X-Forwarded-By: a\r\n", "b", "c@d"),
            "X-Forwarded-By: b\r\nX-Original-Envelope-To: c@d\r\nX-Forwarded-By: a\r\n");
}

struct Fixture {
  Fixture() {
    dns = std::make_shared<FakeResolver>();
    dns->mx["there.test"] = {{"127.0.0.1", 10}};
    client.Hostname = "client.here.test";
    client.Timeout = std::chrono::seconds(10);
    client.DNS = dns;
  }
  asio::io_context io;
  std::shared_ptr<FakeResolver> dns;
  deliver::Client client;
};

TEST(Forward, SendsToTheTargetWithTheOriginalSenderAndTraceLines) {
  for (std::string from : {"alice@origin.test", ""}) {
    Fixture f;
    Peer peer(f.io, {Accepting()});
    f.client.Port = peer.Port();
    deliver::Result r = RunOn(f.io,
                              Forward(f.client, "mx.here.test", from, "Bob@There.test",
                                      "Subject: hi\r\n\r\n.dot\r\n"),
                              {&peer});
    EXPECT_TRUE(r.Success) << r.Detail;
    EXPECT_EQ(r.Detail, "[there.test] delivered: 250 2.0.0 queued as 1234");
    ASSERT_EQ(peer.Connections().size(), 1u);
    const auto& seen = peer.Connections()[0];
    EXPECT_EQ(seen.commands,
              (Strings{"EHLO client.here.test", "MAIL FROM:<" + from + ">",
                       "RCPT TO:<Bob@There.test>", "DATA", "QUIT"}));
    EXPECT_EQ(seen.data,
              "X-Forwarded-By: mx.here.test\r\nX-Original-Envelope-To: Bob@There.test\r\n"
              "Subject: hi\r\n\r\n..dot\r\n.\r\n");
  }
}

TEST(Forward, AMessageThatHasMadeFiftyHopsIsALoopAndGoesNoFurther) {
  struct Case {
    int received;
    int forwarded;  // our own trace blocks already on the message
    bool sent;
  };
  for (const Case& c : std::initializer_list<Case>{
           {49, 0, true},
           {50, 0, false},
           {25, 25, false},
           {48, 1, true},
       }) {
    SCOPED_TRACE(std::to_string(c.received) + " + " + std::to_string(c.forwarded));
    std::string raw;
    for (int i = 0; i < c.forwarded; ++i) {
      raw += "X-Forwarded-By: mx.here.test\r\nX-Original-Envelope-To: bob@there.test\r\n";
    }
    for (int i = 0; i < c.received; ++i) raw += "Received: from a by b\r\n";
    raw += "Subject: round and round\r\n\r\nbody\r\n";
    Fixture f;
    Peer peer(f.io, {Accepting()});
    f.client.Port = peer.Port();
    deliver::Result r = RunOn(
        f.io, Forward(f.client, "mx.here.test", "a@origin.test", "bob@there.test", raw), {&peer});
    if (c.sent) {
      EXPECT_TRUE(r.Success) << r.Detail;
    } else {
      EXPECT_TRUE(r.Permanent);
      EXPECT_EQ(r.Detail, "mail loop detected (" + std::to_string(c.received + c.forwarded) +
                              " hops)");
      EXPECT_TRUE(f.dns->asked.empty());
      EXPECT_TRUE(peer.Connections().empty());
    }
  }
}

TEST(Forward, RefusesValuesThatWouldForgeHeaderLines) {
  struct Case {
    std::string hostname;
    std::string to;
    std::string detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"mx.here.test", "bob@there.test\r\nBcc: eve@evil.test", "invalid forward target"},
           {"mx.here.test", "bob@there.test\n", "invalid forward target"},
           {"mx.here.test\r\nX-Spoof: 1", "bob@there.test", "invalid forward host name"},
       }) {
    Fixture f;
    deliver::Result r = RunOn(f.io, Forward(f.client, c.hostname, "a@origin.test", c.to, "x\r\n"));
    EXPECT_TRUE(r.Permanent);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_TRUE(f.dns->asked.empty());
  }
}

}  // namespace
}  // namespace postern::forwarder
