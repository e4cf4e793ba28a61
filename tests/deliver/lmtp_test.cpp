// The LMTP client against a scripted peer on 127.0.0.1: one transaction for
// all mailboxes of a message, and each recipient's reply mapped to its own
// outcome (done, refused for good, or to be tried again), whatever became
// of the others.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deliver/lmtp.h"
#include "peer.h"

namespace postern::deliver {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

enum class Want { Done, Refused, Retry };

// Exactly one of the three flags must be set, which the sum of the bools checks. EXPECT is used
// because gtest's ASSERT macros return without a value and would not compile in a function that
// returns one.
Want outcomeOf(const Result& r) {
  EXPECT_EQ(int(r.Success) + int(r.Permanent) + int(r.Temporary), 1) << r.Detail;
  return r.Success ? Want::Done : r.Permanent ? Want::Refused : Want::Retry;
}

// Runs one LMTP delivery to the end and returns one result per mailbox, in the order of rcpts. The
// peers list may be empty when nothing is meant to be listening.
std::vector<Result> deliver(asio::io_context& io, uint16_t port, const Strings& rcpts,
                            std::string_view raw, std::vector<Peer*> peers) {
  LMTPClient client;
  client.Peer.Host = "127.0.0.1";
  client.Peer.Port = port;
  client.Hostname = "mx.postern.test";
  client.Timeout = std::chrono::seconds(10);
  // The client and the recipients are passed by value so that they live in the coroutine frame
  // while Deliver is suspended. A capture would live in the lambda object instead, not in the
  // frame. The message is only a view, so the caller's text must outlast the run.
  auto call = [](LMTPClient c, Strings r, std::string_view m) -> asio::awaitable<std::vector<Result>> {
    co_return co_await c.Deliver("sender@example.org", r, Body::Memory(m));
  };
  return RunOn(io, call(client, rcpts, raw), std::move(peers));
}

// Lays out a script in command order: LHLO, MAIL, one entry per RCPT, 354 for DATA, then what
// follows the body. LMTP answers the body once per accepted recipient, so afterData is those
// replies joined into one string.
Script lmtp(std::vector<std::string> rcptReplies, std::string afterData) {
  Script s;
  s.greeting = "220 dovecot ready\r\n";
  s.replies = {"250-dovecot\r\n250-8BITMIME\r\n250 PIPELINING\r\n", "250 2.1.0 OK\r\n"};
  for (auto& r : rcptReplies) s.replies.push_back(std::move(r));
  s.replies.push_back("354 OK\r\n");
  s.replies.push_back(std::move(afterData));
  return s;
}

// The table of how one message for three mailboxes can end; the second
// column is what each mailbox's answer must be.
TEST(LMTP, EachRecipientGetsItsOwnOutcomeFromItsOwnReply) {
  struct Case {
    const char* name;
    Script script;
    std::vector<Want> want;
  };
  const std::string ok = "250 2.0.0 <x> Saved\r\n";
  const std::string full = "552 5.2.2 <b@example.org> Quota exceeded (mailbox for user is full)\r\n";
  // Replies after the body go to the accepted recipients only, in order. In the third case b was
  // refused at RCPT, so of the two final replies the 451 belongs to a and the 250 to c; counting b
  // in would shift c's reply onto it. In the last case a keeps its 250, while b and c, left
  // without a reply, are to be tried again.
  const Case cases[] = {
      {"all saved", lmtp({ok, ok, ok}, ok + ok + ok), {Want::Done, Want::Done, Want::Done}},
      {"one mailbox full after the data",
       lmtp({ok, ok, ok}, ok + full + ok),
       {Want::Done, Want::Refused, Want::Done}},
      {"one unknown at RCPT, one busy after the data",
       lmtp({ok, "550 5.1.1 <b@example.org> User doesn't exist\r\n", ok},
            "451 4.2.0 <a> Temporary failure\r\n" + ok),
       {Want::Retry, Want::Refused, Want::Done}},
      {"RCPT deferred is tried again", lmtp({ok, ok, "450 4.2.1 try later\r\n"}, ok + ok),
       {Want::Done, Want::Done, Want::Retry}},
      {"the peer leaves after the first reply", lmtp({ok, ok, ok}, ok + "<close>"),
       {Want::Done, Want::Retry, Want::Retry}},
  };
  for (const Case& c : cases) {
    // A fresh io_context and peer for each case, so the connection count below covers that case
    // alone.
    asio::io_context io;
    Peer peer(io, {c.script});
    const auto got = deliver(io, peer.Port(), {"a@example.org", "b@example.org", "c@example.org"},
                             "Subject: hi\r\n\r\n.dot\r\n", {&peer});
    // Fatal on a mismatch, since the loop reads c.want at the same index as got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(outcomeOf(got[i]), c.want[i]) << c.name << " #" << i << " " << got[i].Detail;
    }
    // One transaction carried the message for everyone.
    ASSERT_EQ(peer.Connections().size(), 1u) << c.name;
  }
}

TEST(LMTP, AFullMailboxCarriesThePeersTextAndStatus) {
  asio::io_context io;
  // Written without CRLF because it is compared with Reply, which holds the line without its
  // ending; the script adds the CRLF itself.
  const std::string full = "552 5.2.2 <b@example.org> Quota exceeded (mailbox for user is full)";
  Peer peer(io, {lmtp({"250 ok\r\n", "250 ok\r\n"}, "250 2.0.0 saved\r\n" + full + "\r\n")});
  const auto got = deliver(io, peer.Port(), {"a@example.org", "b@example.org"},
                           "Subject: hi\r\n\r\n.dot\r\nend", {&peer});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Success);
  EXPECT_TRUE(got[1].Permanent);
  EXPECT_EQ(got[1].Reply, full);
  EXPECT_EQ(got[1].Status, "5.2.2");
  EXPECT_NE(got[1].Detail.find("Quota exceeded"), std::string::npos) << got[1].Detail;
  // LHLO, not EHLO; 8BITMIME declared where offered; the body stuffed and
  // ended once for both.
  const Seen& seen = peer.Connections().at(0);
  // BODY=8BITMIME appears because the scripted LHLO reply offers 8BITMIME. DATA occurs once
  // although there are two recipients.
  EXPECT_EQ(seen.commands, (Strings{"LHLO mx.postern.test",
                                    "MAIL FROM:<sender@example.org> BODY=8BITMIME",
                                    "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA",
                                    "QUIT"}));
  // The line ".dot" gains a second dot, so that it cannot be read as the end of the data. The
  // message stops at "end" with no line ending, so a CRLF is added before the closing dot.
  EXPECT_EQ(seen.data, "Subject: hi\r\n\r\n..dot\r\nend\r\n.\r\n");
}

// Failures of the whole transaction answer every recipient alike.
TEST(LMTP, ATransactionThatFailsAsAWholeAnswersEveryoneAlike) {
  struct Case {
    const char* name;
    Script script;
    Want want;
  };
  // Only the greeting of this script is kept; its replies are replaced on the next line, so the
  // conversation ends at MAIL.
  Script mailRefused = lmtp({}, "");
  mailRefused.replies = {"250 dovecot\r\n", "451 4.3.0 try later\r\n"};
  Script mailForbidden = lmtp({}, "");
  mailForbidden.replies = {"250 dovecot\r\n", "550 5.7.1 no\r\n"};
  Script dataRefused = lmtp({"250 ok\r\n", "250 ok\r\n"}, "");
  // The order matters: the empty after-data entry is dropped first, which leaves the 354 as the
  // last reply, and that one is then overwritten with 452. Both recipients were accepted by then,
  // yet neither gets a reply of its own.
  dataRefused.replies.pop_back();
  dataRefused.replies.back() = "452 4.3.1 no room\r\n";
  // The script's default greeting stays in place, so the connection is lost after the banner and
  // before LHLO is answered.
  Script silent;
  silent.hang_up = true;
  const Case cases[] = {
      {"MAIL deferred", mailRefused, Want::Retry},
      {"MAIL refused", mailForbidden, Want::Refused},
      {"DATA deferred", dataRefused, Want::Retry},
      {"hangs up after the greeting", silent, Want::Retry},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Peer peer(io, {c.script});
    const auto got = deliver(io, peer.Port(), {"a@example.org", "b@example.org"}, "x\r\n", {&peer});
    ASSERT_EQ(got.size(), 2u) << c.name;
    // The same expected value is checked against both recipients, since the failed step concerned
    // neither one in particular.
    for (const Result& r : got) EXPECT_EQ(outcomeOf(r), c.want) << c.name << ": " << r.Detail;
  }
  // Nobody listening: to be tried again (Dovecot stopped).
  asio::io_context io;
  uint16_t closed = 0;
  {
    // Binding to port 0 yields a free port, and closing the acceptor with the block leaves nobody
    // listening on it.
    tcp::acceptor a(io, tcp::endpoint(Loopback(), 0));
    closed = a.local_endpoint().port();
  }
  const auto got = deliver(io, closed, {"a@example.org"}, "x\r\n", {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Temporary) << got[0].Detail;
}

}  // namespace
}  // namespace postern::deliver
