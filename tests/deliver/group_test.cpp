// One transaction for several recipients: each recipient keeps its own
// outcome (a refused RCPT is that recipient's alone, the body goes to the
// others), and a destination that never answers is told from one that
// answered and refused.
#include <gtest/gtest.h>

#include "deliver/client.h"
#include "peer.h"

namespace postern::deliver {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

// Wires a client to a fake DNS whose only MX for example.test is 127.0.0.1. The record carries no
// port, so a test must set client.Port from its peer before delivering. The io_context is declared
// first and so destroyed last, after the resolver and the client.
struct GroupFixture {
  GroupFixture() {
    dns = std::make_shared<FakeResolver>();
    dns->mx["example.test"] = {{"127.0.0.1", 10}};
    client.Hostname = "relay.postern.test";
    client.Timeout = std::chrono::seconds(10);
    client.DNS = dns;
  }
  asio::io_context io;
  std::shared_ptr<FakeResolver> dns;
  Client client;
};

enum class Is { Ok, Perm, Temp };

// Success is looked at first, then Permanent; whatever is left counts as Temp, without reading the
// Temporary flag.
Is kindOf(const Result& r) { return r.Success ? Is::Ok : r.Permanent ? Is::Perm : Is::Temp; }

TEST(Group, EachRecipientKeepsItsOwnOutcomeInOneTransaction) {
  // Two lines but one reply: "250-" marks a continuation and "250 " the last line, so this string
  // takes a single slot in a script.
  const std::string ehlo = "250-mx.test\r\n250 SIZE\r\n";
  const std::string ok = "250 ok\r\n";
  const Strings rcpts = {"a@example.test", "b@example.test", "c@example.test"};
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<Is> outcomes;
    bool data;  // the body was sent
  };
  // Replies are listed in the order the commands draw them: EHLO, MAIL, one per RCPT, DATA, then
  // the end of the body. In the second case 550 falls to a, 250 to b and 450 to c, and the final
  // 250 settles only b. In the third, a and c were accepted, so the closing 552 turns both
  // permanent, while b is permanent from its own 550.
  const std::vector<Case> cases = {
      {"all accepted", {ehlo, ok, ok, ok, ok, "354 go\r\n", "250 queued\r\n"},
       {Is::Ok, Is::Ok, Is::Ok}, true},
      {"one refused for good, one for now",
       {ehlo, ok, "550 5.1.1 no such user\r\n", ok, "450 4.2.1 busy\r\n", "354 go\r\n",
        "250 queued\r\n"},
       {Is::Perm, Is::Ok, Is::Temp}, true},
      {"the body refused after two recipients were taken",
       {ehlo, ok, ok, "550 5.1.1 no\r\n", ok, "354 go\r\n", "552 5.3.4 too big\r\n"},
       {Is::Perm, Is::Perm, Is::Perm}, true},
      {"everyone refused: no DATA",
       {ehlo, ok, "550 5.1.1 no\r\n", "550 5.1.1 no\r\n", "553 5.1.3 no\r\n"},
       {Is::Perm, Is::Perm, Is::Perm}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFixture f;
    Script script;
    script.greeting = "220 mx.test\r\n";
    script.replies = c.replies;
    // The peer runs on the fixture's io_context, so it is declared after the fixture and destroyed
    // before it.
    Peer peer(f.io, {script});
    f.client.Port = peer.Port();
    const Body body = Body::Memory("Subject: x\r\n\r\nhi\r\n");
    auto results = RunOn(f.io, f.client.DeliverGroup("example.test", "s@origin.test", rcpts,
                                                     "X-Trace: 1\r\n", body),
                         {&peer});
    // Fatal on a mismatch, because the loop below indexes results by recipient position.
    ASSERT_EQ(results.size(), rcpts.size());
    for (size_t i = 0; i < rcpts.size(); ++i) {
      EXPECT_EQ(kindOf(results[i]), c.outcomes[i]) << i << ": " << results[i].Detail;
      EXPECT_TRUE(results[i].Detail.starts_with("[example.test] ")) << results[i].Detail;
      // A refusal is still an answer, so even the Perm and Temp outcomes must leave this flag
      // unset.
      EXPECT_FALSE(results[i].Unreachable);
    }
    ASSERT_EQ(peer.Connections().size(), 1u);
    const Seen& seen = peer.Connections()[0];
    // Three RCPT commands on the single connection show that a refusal does not stop the remaining
    // recipients from being offered.
    EXPECT_EQ(std::count_if(seen.commands.begin(), seen.commands.end(),
                            [](const std::string& l) { return l.starts_with("RCPT TO:"); }),
              3);
    EXPECT_EQ(!seen.data.empty(), c.data);
    if (c.data) {
      // The extra header goes in front of the message's own headers. The body already ends in
      // CRLF, so only the final dot line is added.
      EXPECT_EQ(seen.data, "X-Trace: 1\r\nSubject: x\r\n\r\nhi\r\n.\r\n");
    }
  }
  // The refusal is the recipient's own reply, kept for its notice.
  GroupFixture f;
  Script script;
  // Here a is refused with 550 while b and c are accepted, so index 0 holds the refusal and index
  // 1 a delivery.
  script.replies = {ehlo, ok, "550 5.1.1 no such user\r\n", ok, ok, "354 go\r\n", "250 q\r\n"};
  Peer peer(f.io, {script});
  f.client.Port = peer.Port();
  const Body body = Body::Memory("x\r\n");
  auto results =
      RunOn(f.io, f.client.DeliverGroup("example.test", "", rcpts, "", body), {&peer});
  // Reply is the peer's line without its CRLF, and Status is the enhanced code out of it: "550
  // 5.1.1 no such user" gives "5.1.1".
  EXPECT_EQ(results[0].Reply, "550 5.1.1 no such user");
  EXPECT_EQ(results[0].Status, "5.1.1");
  // For a delivered recipient the text comes from the reply to the body, not from the 250 that its
  // RCPT got.
  EXPECT_EQ(results[1].Detail, "[example.test] delivered: 250 q");
}

// Every case here ends as Temporary; only the Unreachable flag and the kept reply tell silence
// from a refusal.
TEST(Group, NoAnswerAtAllIsUnreachableAnAnswerIsNot) {
  struct Case {
    const char* name;
    Script script;
    bool unreachable;
    const char* reply;
  };
  Script silent;
  // The greeting has to be blanked as well as hanging up, so that the client gets no reply line at
  // all and Reply stays empty.
  silent.greeting = "";
  silent.hang_up = true;
  Script busy;
  busy.greeting = "421 4.7.0 too many connections\r\n";
  Script refusing;
  // The 250 answers EHLO and the 451 answers MAIL, so the refusal comes before any recipient is
  // named.
  refusing.replies = {"250 mx\r\n", "451 4.3.0 later\r\n"};
  const std::vector<Case> cases = {
      {"closed before its banner", silent, true, ""},
      {"a 421 banner", busy, false, "421 4.7.0 too many connections"},
      {"a 4xx to MAIL", refusing, false, "451 4.3.0 later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFixture f;
    Peer peer(f.io, {c.script});
    f.client.Port = peer.Port();
    const Body body = Body::Memory("x\r\n");
    auto results = RunOn(
        f.io, f.client.DeliverGroup("example.test", "", Strings{"a@example.test"}, "", body),
        {&peer});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Temporary);
    EXPECT_EQ(results[0].Unreachable, c.unreachable) << results[0].Detail;
    EXPECT_EQ(results[0].Reply, c.reply);
  }
  // Nobody listening at all.
  GroupFixture f;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
    // leaving a port number with no listener behind it.
    tcp::acceptor a(f.io, tcp::endpoint(Loopback(), 0));
    f.client.Port = a.local_endpoint().port();
  }
  const Body body = Body::Memory("x\r\n");
  auto results = RunOn(
      f.io, f.client.DeliverGroup("example.test", "", Strings{"a@example.test"}, "", body));
  EXPECT_TRUE(results[0].Unreachable) << results[0].Detail;
  // The single-recipient path says the same.
  message::Meta meta;
  meta.Envelope.RcptTo = Strings{"a@example.test"};
  // An io_context that ran out of work stays stopped, and later runs return at once until restart
  // is called. The delivery above used the same one.
  f.io.restart();
  Result r = RunOn(f.io, f.client.DeliverMessage(meta, "x\r\n"));
  EXPECT_TRUE(r.Unreachable) << r.Detail;
}

}  // namespace
}  // namespace postern::deliver
