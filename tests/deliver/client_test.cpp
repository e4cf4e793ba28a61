// The outbound client against scripted exchangers on 127.0.0.1: the exact
// dialogue, every way a dialogue can end, the walk over MX hosts, and peers
// that misbehave (they must end in a Temporary result, never a hang).
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/fs.h"
#include "base/listeners.h"
#include "deliver/client.h"
#include "deliver/protocol.h"
#include "peer.h"
#include "support/tempdir.h"

namespace postern::deliver {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

message::Meta Envelope(std::string from, std::optional<Strings> rcpts) {
  message::Meta meta;
  meta.Envelope.MailFrom = std::move(from);
  meta.Envelope.RcptTo = std::move(rcpts);
  return meta;
}

struct Fixture {
  Fixture() {
    dns = std::make_shared<FakeResolver>();
    client.Hostname = "relay.postern.test";
    client.Timeout = std::chrono::seconds(10);
    client.DNS = dns;
  }

  // Every domain in domains has the one exchanger 127.0.0.1 (port: the peer's).
  void Route(std::initializer_list<std::string> domains) {
    for (const auto& d : domains) dns->mx[d] = {{"127.0.0.1", 10}};
  }

  Result Deliver(const message::Meta& meta, std::string_view raw, std::vector<Peer*> peers = {}) {
    return RunOn(io, client.DeliverMessage(meta, raw), std::move(peers));
  }

  asio::io_context io;
  std::shared_ptr<FakeResolver> dns;
  Client client;
};

uint16_t ClosedPort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(Loopback(), 0));
  return a.local_endpoint().port();
}

TEST(Dialogue, SendsTheExactCommandsAndStuffedBody) {
  struct Case {
    std::string from;
    std::string raw;
    std::string mail_line;
    std::string data;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Sender@Origin.test", "Subject: hi\r\n\r\n.hidden\r\nlast",
            "MAIL FROM:<Sender@Origin.test>", "Subject: hi\r\n\r\n..hidden\r\nlast\r\n.\r\n"},
           {"", "Subject: x\r\n\r\nbody\r\n", "MAIL FROM:<>", "Subject: x\r\n\r\nbody\r\n.\r\n"},
           {"<bounce@origin.test>", "", "MAIL FROM:<bounce@origin.test>", "\r\n.\r\n"},
       }) {
    Fixture f;
    f.Route({"example.test"});
    Script s = Accepting(2);
    s.greeting = "220-mx.test first line\r\n220 mx.test ready\r\n";
    Peer peer(f.io, {s});
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope(c.from, Strings{"One@Example.test", "two@example.TEST"}), c.raw,
                         {&peer});
    EXPECT_TRUE(r.Success) << r.Detail;
    EXPECT_EQ(r.Detail, "[example.test] delivered: 250 2.0.0 queued as 1234");
    ASSERT_EQ(peer.Connections().size(), 1u);
    EXPECT_EQ(peer.Connections()[0].commands,
              (Strings{"EHLO relay.postern.test", c.mail_line, "RCPT TO:<One@Example.test>",
                       "RCPT TO:<two@example.TEST>", "DATA", "QUIT"}));
    EXPECT_EQ(peer.Connections()[0].data, c.data);
  }
}

// SIZE= and BODY=8BITMIME go on MAIL only when the client is told to
// declare them and the exchanger's EHLO offers each.
TEST(Dialogue, AStreamedQueueFileGoesOutByteForByteAsTheWholeMessageDid) {
  // A "." opening the second and third 64 KiB piece, a CR LF split by the
  // cut between them, bare LF, 8-bit bytes and no final line end.
  std::string large = std::string(Body::kPieceSize - 2, 'a') + "\r\n.first\r\n";
  large += std::string(2 * Body::kPieceSize - large.size() - 1, 'b') + "\r\n.second\n.\xe9";
  struct Case {
    std::string raw;
    std::size_t piece;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Subject: x\r\n\r\n.a\r\n.\r\n..\r\nb\r\r\n.c\n.d", 3},
           {"Subject: x\r\n\r\n.", 1},
           {"", Body::kPieceSize},
           {large, Body::kPieceSize},
           {large, 4099},
       }) {
    Fixture f;
    base::BlockingPool pool(1);  // after the fixture: joined before its io goes
    postern::testing::TempDir dir;
    dir.Write("m.eml", c.raw);
    auto root = base::OpenDir(dir.path());
    ASSERT_TRUE(root);
    auto file = base::OpenFileAt(*root, "m.eml");
    ASSERT_TRUE(file) << file.error().Message();
    auto body = Body::File(std::move(*file), pool, c.piece);
    ASSERT_TRUE(body);
    f.Route({"example.test"});
    Peer peer(f.io, {Accepting()});
    f.client.Port = peer.Port();
    const std::string prefix = "X-Forwarded-By: here.test\r\n";
    const auto meta = Envelope("a@origin.test", Strings{"b@example.test"});
    Result r = RunOn(f.io, f.client.DeliverMessage(meta, prefix, *body), {&peer});
    ASSERT_TRUE(r.Success) << r.Detail;
    std::string want = dotStuff(prefix + c.raw);
    if (needsFinalCRLF(want)) want += "\r\n";
    want += ".\r\n";
    ASSERT_EQ(peer.Connections().size(), 1u);
    EXPECT_TRUE(peer.Connections()[0].data == want)
        << "size " << c.raw.size() << " piece " << c.piece;
  }
}

TEST(Dialogue, DeclaresSizeAndBodyOnlyWhereOfferedAndSwitchedOn) {
  const std::string raw = "Subject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n";
  struct Case {
    bool declare;
    std::string ehlo;
    std::string mail;
  } cases[] = {
      {true, "250-mx.test\r\n250-size 1000000\r\n250 8BITMIME\r\n",
       "MAIL FROM:<a@origin.test> SIZE=" + std::to_string(raw.size()) + " BODY=8BITMIME"},
      {true, "250-mx.test\r\n250 SIZE\r\n", "MAIL FROM:<a@origin.test> SIZE=" +
                                                  std::to_string(raw.size())},
      {true, "250-8BITMIME greets you\r\n250 PIPELINING\r\n", "MAIL FROM:<a@origin.test>"},
      {false, "250-mx.test\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n",
       "MAIL FROM:<a@origin.test>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ehlo);
    Fixture f;
    f.Route({"example.test"});
    f.client.DeclareExtensions = c.declare;
    Script s = Accepting();
    s.replies[0] = c.ehlo;
    Peer peer(f.io, {s});
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), raw, {&peer});
    EXPECT_TRUE(r.Success) << r.Detail;
    ASSERT_EQ(peer.Connections().size(), 1u);
    ASSERT_GE(peer.Connections()[0].commands.size(), 2u);
    EXPECT_EQ(peer.Connections()[0].commands[1], c.mail);
    EXPECT_EQ(peer.Connections()[0].data, raw + ".\r\n");  // the 8-bit body unchanged
  }
}

TEST(Dialogue, EachRefusalEndsTheDialogueWithItsClass) {
  const std::string ok = "250 ok\r\n";
  const std::string ehlo = "250-mx.test\r\n250 SIZE\r\n";
  const Strings upToData = {"EHLO relay.postern.test", "MAIL FROM:<a@origin.test>",
                            "RCPT TO:<r0@example.test>", "DATA"};
  struct Case {
    std::string name;
    Script script;
    int rcpts;
    bool permanent;
    std::string detail;
    Strings commands;  // what the exchanger saw
  };
  const std::vector<Case> cases = {
      {"5xx banner", {"554 5.3.2 go away\r\n", {}}, 1, true, "bad banner: 554 5.3.2 go away", {}},
      {"4xx banner", {"421 busy\r\n", {}}, 1, false, "bad banner: 421 busy", {}},
      {"banner without a code", {"hi\r\n", {}}, 1, false, "bad banner: hi", {}},
      {"multi-line 5xx banner", {"220-almost\r\n554 no\r\n", {}}, 1, true, "bad banner: 554 no",
       {}},
      {"EHLO refused", {"220 hi\r\n", {"550-no\r\n550 really not\r\n"}}, 1, true,
       "EHLO rejected: 550 really not", {"EHLO relay.postern.test"}},
      {"MAIL deferred", {"220 hi\r\n", {ehlo, "451 4.7.1 later\r\n"}}, 1, false,
       "MAIL failed: 451 4.7.1 later", {"EHLO relay.postern.test", "MAIL FROM:<a@origin.test>"}},
      {"second RCPT deferred, third never sent",
       {"220 hi\r\n", {ehlo, ok, ok, "450 4.2.0 mailbox busy\r\n", ok}}, 3, false,
       "RCPT failed: 450 4.2.0 mailbox busy",
       {"EHLO relay.postern.test", "MAIL FROM:<a@origin.test>", "RCPT TO:<r0@example.test>",
        "RCPT TO:<r1@example.test>"}},
      {"RCPT refused", {"220 hi\r\n", {ehlo, ok, "550 5.1.1 no such user\r\n"}}, 1, true,
       "RCPT failed: 550 5.1.1 no such user",
       {"EHLO relay.postern.test", "MAIL FROM:<a@origin.test>", "RCPT TO:<r0@example.test>"}},
      {"DATA answered 250", {"220 hi\r\n", {ehlo, ok, ok, "250 sure\r\n"}}, 1, false,
       "DATA not accepted: 250 sure", upToData},
      {"DATA refused", {"220 hi\r\n", {ehlo, ok, ok, "554 no data\r\n"}}, 1, true,
       "DATA not accepted: 554 no data", upToData},
      {"message refused", {"220 hi\r\n", {ehlo, ok, ok, "354 go\r\n", "552 too big\r\n"}}, 1, true,
       "message rejected: 552 too big", upToData},
      {"hang-up after MAIL", {"220 hi\r\n", {ehlo, "<close>"}}, 1, false,
       "read MAIL: connection closed", {"EHLO relay.postern.test", "MAIL FROM:<a@origin.test>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Route({"example.test"});
    Peer peer(f.io, {c.script});
    f.client.Port = peer.Port();
    Strings rcpts;
    for (int i = 0; i < c.rcpts; ++i) rcpts.push_back("r" + std::to_string(i) + "@example.test");
    Result r = f.Deliver(Envelope("a@origin.test", rcpts), "Subject: x\r\n\r\nhi\r\n", {&peer});
    EXPECT_EQ(r.Permanent, c.permanent);
    EXPECT_EQ(r.Temporary, !c.permanent);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Detail, "[example.test] " + c.detail);
    // The deciding reply travels on its own, for delivery notices.
    const bool fromReply = !c.detail.starts_with("read ");
    EXPECT_EQ(r.Reply, fromReply ? c.detail.substr(c.detail.find(": ") + 2) : "");
    EXPECT_TRUE(r.TLS.empty());
    ASSERT_EQ(peer.Connections().size(), 1u);
    EXPECT_EQ(peer.Connections()[0].commands, c.commands);
  }
}

// Opportunistic TLS as far as a plain peer can show it: STARTTLS only when
// switched on and offered; a refused STARTTLS goes on in clear text on the
// same connection; one agreed but broken costs a second, plain connection.
TEST(Dialogue, StartTLSIsTriedOnlyWhenOnAndOfferedAndFallsBackToPlain) {
  const std::string offers = "250-mx.test\r\n250-STARTTLS\r\n250 SIZE 1000\r\n";
  const std::string plain = "250-mx.test\r\n250 SIZE 1000\r\n";
  const std::string ok = "250 ok\r\n";
  const Strings mailOn = {"MAIL FROM:<a@origin.test>", "RCPT TO:<r@example.test>", "DATA",
                          "QUIT"};
  auto then = [](Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    bool tlsOn;
    std::vector<Script> scripts;
    std::vector<Strings> commands;  // per connection
  };
  const std::string ehlo = "EHLO relay.postern.test";
  const std::vector<Case> cases = {
      {"off, offered", false,
       {{"220 hi\r\n", {offers, ok, ok, "354 go\r\n", "250 done\r\n"}}},
       {then({ehlo}, mailOn)}},
      {"on, not offered", true,
       {{"220 hi\r\n", {plain, ok, ok, "354 go\r\n", "250 done\r\n"}}},
       {then({ehlo}, mailOn)}},
      {"on, offered, refused", true,
       {{"220 hi\r\n",
         {offers, "454 4.7.0 TLS not available\r\n", ok, ok, "354 go\r\n", "250 done\r\n"}}},
       {then({ehlo, "STARTTLS"}, mailOn)}},
      {"on, offered, handshake fails", true,
       {{"220 hi\r\n", {offers, "220 go ahead\r\n<close>"}},
        {"220 hi\r\n", {offers, ok, ok, "354 go\r\n", "250 done\r\n"}}},
       {{ehlo, "STARTTLS"}, then({ehlo}, mailOn)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Route({"example.test"});
    if (c.tlsOn) f.client.OutboundTLS = NewOpportunisticTLS();
    Peer peer(f.io, c.scripts);
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}),
                         "Subject: x\r\n\r\nhi\r\n", {&peer});
    EXPECT_TRUE(r.Success) << r.Detail;
    EXPECT_EQ(r.TLS, "none");
    ASSERT_EQ(peer.Connections().size(), c.commands.size());
    for (size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(peer.Connections()[i].commands, c.commands[i]) << "connection " << i;
    }
  }
}

// A reply may come in several lines at any step; each is read to its final
// line, which decides, so the dialogue never falls out of step.
TEST(Dialogue, MultiLineRepliesAreReadToTheirFinalLineAtEveryStep) {
  const std::string ehlo = "250-mx.test\r\n250 SIZE\r\n";
  const std::string ok = "250-fine\r\n250 ok\r\n";
  const std::string go = "354-go\r\n354 ahead\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    char flag;  // 'S', 'T' or 'P'
    std::string detail;
    std::size_t commands;  // how many the exchanger saw
  };
  const std::vector<Case> cases = {
      {"every step multi-line", {ehlo, ok, ok, ok, go, "250-2.0.0 one\r\n250 2.0.0 queued\r\n"},
       'S', "delivered: 250 2.0.0 queued", 6},
      {"MAIL deferred on the final line", {ehlo, "250-hmm\r\n451 4.3.0 later\r\n"}, 'T',
       "MAIL failed: 451 4.3.0 later", 2},
      {"second RCPT refused over three lines",
       {ehlo, ok, ok, "550-5.1.1 no\r\n550-5.1.1 such\r\n550 5.1.1 user\r\n"}, 'P',
       "RCPT failed: 550 5.1.1 user", 4},
      {"DATA refused after a 354 line", {ehlo, ok, ok, ok, "354-well\r\n554 no\r\n"}, 'P',
       "DATA not accepted: 554 no", 5},
      {"message refused on the final line", {ehlo, ok, ok, ok, go, "250-sure\r\n552 too big\r\n"},
       'P', "message rejected: 552 too big", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Route({"example.test"});
    Peer peer(f.io, {Script{"220 hi\r\n", c.replies}});
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope("a@origin.test", Strings{"r0@example.test", "r1@example.test"}),
                         "x\r\n", {&peer});
    EXPECT_EQ(r.Success, c.flag == 'S');
    EXPECT_EQ(r.Temporary, c.flag == 'T');
    EXPECT_EQ(r.Permanent, c.flag == 'P');
    EXPECT_EQ(r.Detail, "[example.test] " + c.detail);
    ASSERT_EQ(peer.Connections().size(), 1u);
    EXPECT_EQ(peer.Connections()[0].commands.size(), c.commands);
  }
}

TEST(Dialogue, RepliesWithBareLineFeedsAreUnderstood) {
  Fixture f;
  f.Route({"example.test"});
  Peer peer(f.io, {Script{"220-a\n220 b\r\r\n",
                          {"250-x\n250 y\n", "250 ok\n", "250 ok\n", "354 go\n", "250 done\n"}}});
  f.client.Port = peer.Port();
  Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), "x\r\n", {&peer});
  EXPECT_TRUE(r.Success) << r.Detail;
  EXPECT_EQ(r.Detail, "[example.test] delivered: 250 done");
}

TEST(Dialogue, HostilePeersEndTemporaryAtTheDeadline) {
  struct Case {
    std::string name;
    Script script;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"says nothing", Script{"", {}}, "read banner: timed out"},
      // A fourth character other than space or tab announces more lines.
      {"garbage", Script{"garbage\r\nmore garbage\r\n", {}}, "read banner: timed out"},
      {"never ends its line", Script{"220 no line end", {}}, "read banner: timed out"},
      {"endless line", Script{"", {}, true}, "read banner: reply line longer than 4096 bytes"},
      {"hangs up mid-line", Script{"220 cut", {}, false, true}, "read banner: connection closed"},
      {"never answers the end of data",
       Script{"220 hi\r\n", {"250 x\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}},
       "read end DATA: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.client.Timeout = std::chrono::milliseconds(300);
    f.Route({"example.test"});
    Peer peer(f.io, {c.script});
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), "x\r\n", {&peer});
    EXPECT_TRUE(r.Temporary);
    EXPECT_EQ(r.Detail, "[example.test] " + c.detail);
  }
}

TEST(Exchangers, AreTriedInPreferenceThenNameOrderUntilOneDecides) {
  Fixture f;
  f.dns->mx["example.test"] = {{"b.mx.test.", 10}, {"a.mx.test.", 10}, {"c.mx.test.", 5}};
  for (auto h : {"a.mx.test", "b.mx.test", "c.mx.test"}) f.dns->hosts[h] = {Loopback()};
  Peer peer(f.io, {Script{"421 first\r\n", {}}, Script{"421 second\r\n", {}},
                   Script{"421 third\r\n", {}}});
  f.client.Port = peer.Port();
  Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), "x\r\n", {&peer});
  EXPECT_TRUE(r.Temporary);
  EXPECT_EQ(r.Detail, "[example.test] bad banner: 421 third");
  EXPECT_EQ(f.dns->asked,
            (Strings{"MX example.test", "A c.mx.test", "A a.mx.test", "A b.mx.test"}));
}

TEST(Exchangers, ATemporaryRefusalMovesOnAPermanentOneStops) {
  const std::string ehlo = "250 mx\r\n";
  const std::string ok = "250 ok\r\n";
  Script busy{"220 one\r\n", {ehlo, ok, ok, "450 busy\r\n"}};
  Script gone{"220 one\r\n", {ehlo, ok, "550 5.1.1 unknown\r\n"}};
  struct Case {
    std::string name;
    Script first;
    bool success;
    std::string detail;
    size_t connections;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"450 at the second RCPT", busy, true, "delivered: 250 2.0.0 queued as 1234", 2},
           {"550 at RCPT", gone, false, "RCPT failed: 550 5.1.1 unknown", 1},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dns->mx["example.test"] = {{"mx1.test", 10}, {"mx2.test", 20}};
    f.dns->hosts["mx1.test"] = {Loopback()};
    f.dns->hosts["mx2.test"] = {Loopback()};
    Peer peer(f.io, {c.first, Accepting(3)});
    f.client.Port = peer.Port();
    Result r = f.Deliver(
        Envelope("a@origin.test", Strings{"r1@example.test", "r2@example.test", "r3@example.test"}),
        "x\r\n", {&peer});
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Permanent, !c.success);
    EXPECT_EQ(r.Detail, "[example.test] " + c.detail);
    EXPECT_EQ(peer.Connections().size(), c.connections);
    if (c.connections == 2) {
      // The next exchanger gets the whole recipient list again.
      EXPECT_EQ(peer.Connections()[1].commands.size(), 7u);
    }
  }
}

TEST(Exchangers, FallBackToTheDomainAndTryEveryAddress) {
  Fixture f;  // no MX data at all: the domain's own addresses
  f.dns->hosts["example.test"] = {Loopback("127.0.0.2"), Loopback("127.0.0.1")};
  Peer peer(f.io, {Accepting()});  // listens on 127.0.0.1 only: .2 refuses
  f.client.Port = peer.Port();
  Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), "x\r\n", {&peer});
  EXPECT_TRUE(r.Success) << r.Detail;
  EXPECT_EQ(f.dns->asked, (Strings{"MX example.test", "A example.test"}));
}

TEST(Exchangers, UnreachableEverywhereReportsTheLastConnectError) {
  Fixture f;
  f.client.Port = ClosedPort(f.io);
  const std::string port = std::to_string(f.client.Port);
  f.dns->mx["example.test"] = {{"127.0.0.1", 10}, {"nx.mx.test.", 20}};
  f.dns->mx["other.test"] = {{"127.0.0.1", 10}};
  f.dns->mx["named.test"] = {{"mx.named.test", 10}};
  f.dns->hosts["mx.named.test"] = {Loopback()};
  f.dns->mx["v6.test"] = {{"::1", 10}};
  {
    // Refused or unroutable, depending on the machine; the address is bracketed.
    Result r = RunOn(f.io, f.client.DeliverMessage(Envelope("", Strings{"r@v6.test"}), "x\r\n"));
    f.io.restart();
    EXPECT_TRUE(r.Temporary);
    EXPECT_EQ(r.Detail.rfind("[v6.test] connect [::1]:" + port + ": ", 0), 0u) << r.Detail;
  }
  struct Case {
    std::string rcpt;
    std::string detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"r@example.test", "[example.test] connect nx.mx.test:" + port +
                                  ": lookup nx.mx.test: domain name not found"},
           {"r@other.test", "[other.test] connect 127.0.0.1:" + port + ": connection refused"},
           {"r@named.test", "[named.test] connect mx.named.test:" + port + ": 127.0.0.1:" + port +
                                ": connection refused"},
       }) {
    Result r = RunOn(f.io, f.client.DeliverMessage(Envelope("", Strings{c.rcpt}), "x\r\n"));
    f.io.restart();
    EXPECT_TRUE(r.Temporary);
    EXPECT_EQ(r.Detail, c.detail);
  }
}

// Only a name without MX data falls back to its own address; a lookup that
// fails says nothing about where the mail should go, so nothing is dialled.
TEST(Exchangers, WhatTheMXLookupSaysDecidesWhetherAnythingIsDialled) {
  struct Case {
    std::string rcpt;
    bool permanent;
    std::string detail;
    Strings asked;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"r@nomail.test", true, "[nomail.test] domain does not accept mail (null MX)",
            {"MX nomail.test"}},
           {"r@gone.test", true, "[gone.test] domain not found", {"MX gone.test"}},
           {"r@flaky.test", false, "[flaky.test] lookup MX for flaky.test: timed out",
            {"MX flaky.test"}},
           {"r@bad_label-.test..", true, "[bad_label-.test..] invalid domain", {}},
           {"r@[10.0.0.1", true, "[[10.0.0.1] invalid domain", {}},
       }) {
    SCOPED_TRACE(c.rcpt);
    Fixture f;
    f.dns->mx["nomail.test"] = {{".", 0}};
    f.dns->nxdomain.insert("gone.test");
    f.dns->failing["flaky.test"] = "timed out";
    f.dns->hosts["gone.test"] = {Loopback()};  // never to be asked for
    f.dns->hosts["flaky.test"] = {Loopback()};
    Result r = RunOn(f.io, f.client.DeliverMessage(Envelope("", Strings{c.rcpt}), "x\r\n"));
    EXPECT_EQ(r.Permanent, c.permanent);
    EXPECT_EQ(r.Temporary, !c.permanent);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(f.dns->asked, c.asked);
  }
}

// An exchanger that is this server would take the message back into our
// own queue: such an address is never dialled, the next exchanger is.
TEST(Exchangers, OurOwnListenersAreNeverDialled) {
  struct Case {
    std::string name;
    std::vector<MXRecord> mx;
    std::string self;  // the listener address, on the peer's port
    bool success;
    std::string detail;
  };
  const std::string loop = "[example.test] mail loop: MX points back to this host";
  for (const Case& c : std::initializer_list<Case>{
           {"the only exchanger is us", {{"self.test", 10}}, "127.0.0.2", false, loop},
           {"we are the first, a peer the second", {{"self.test", 10}, {"peer.test", 20}},
            "127.0.0.2", true, "[example.test] delivered: 250 2.0.0 queued as 1234"},
           {"one name, our address and the peer's", {{"both.test", 10}}, "127.0.0.2", true,
            "[example.test] delivered: 250 2.0.0 queued as 1234"},
           {"a wildcard listener takes every local address", {{"peer.test", 10}}, "::", false,
            loop},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Peer peer(f.io, {Accepting()});
    f.client.Port = peer.Port();
    auto self = std::make_shared<base::ListenerSet>();
    self->Add(Loopback(c.self.c_str()), peer.Port());
    f.client.Self = self;
    f.dns->mx["example.test"] = c.mx;
    f.dns->hosts["self.test"] = {Loopback("127.0.0.2")};
    f.dns->hosts["peer.test"] = {Loopback()};
    f.dns->hosts["both.test"] = {Loopback("127.0.0.2"), Loopback()};
    Result r = f.Deliver(Envelope("a@origin.test", Strings{"r@example.test"}), "x\r\n", {&peer});
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Temporary, !c.success);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(peer.Connections().size(), c.success ? 1u : 0u);
  }
  // An address literal that names us is refused the same way.
  Fixture f;
  auto self = std::make_shared<base::ListenerSet>();
  self->Add(Loopback(), 25);
  f.client.Self = self;
  Result r = RunOn(f.io, f.client.DeliverMessage(Envelope("", Strings{"x@[127.0.0.1]"}), "x\r\n"));
  EXPECT_TRUE(r.Temporary);
  EXPECT_EQ(r.Detail, "[[127.0.0.1]] mail loop: MX points back to this host");
}

TEST(Exchangers, AnAddressLiteralIsDialledAsItIsWithoutAskingDNS) {
  Fixture f;
  Peer peer(f.io, {Accepting()});
  f.client.Port = peer.Port();
  Result r = f.Deliver(Envelope("a@origin.test", Strings{"x@[127.0.0.1]", "y@[IPv6:::1]"}),
                       "x\r\n", {&peer});
  // The IPv6 loopback may have no listener (or no IPv6 at all): only the
  // IPv4 literal must have reached the peer, and DNS was never asked.
  EXPECT_TRUE(r.Detail.starts_with("[[127.0.0.1]] delivered: 250")) << r.Detail;
  EXPECT_TRUE(f.dns->asked.empty());
  ASSERT_GE(peer.Connections().size(), 1u);
  EXPECT_EQ(peer.Connections()[0].commands[2], "RCPT TO:<x@[127.0.0.1]>");
}

TEST(Message, EnvelopeProblemsArePermanentWithoutDialling) {
  struct Case {
    std::string from;
    std::optional<Strings> rcpts;
    std::string detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a@origin.test", std::nullopt, "empty recipient list"},
           {"a@origin.test", Strings{}, "empty recipient list"},
           {"a@origin.test", Strings{"nodomain", "trailing@"}, "no routable recipient domains"},
           {"a@origin.test", Strings{"x@example.test\r\nRSET"},
            "invalid address \"x@example.test\\r\\nRSET\""},
           {"a@origin.test\r\nRCPT TO:<evil@x>", Strings{"x@example.test"},
            "invalid address \"a@origin.test\\r\\nRCPT TO:<evil@x>\""},
       }) {
    Fixture f;
    Result r = RunOn(f.io, f.client.DeliverMessage(Envelope(c.from, c.rcpts), "x\r\n"));
    EXPECT_TRUE(r.Permanent);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_TRUE(f.dns->asked.empty());
  }
}

TEST(Message, EveryDomainIsTriedAndTheWorstOutcomeWins) {
  const std::string ehlo = "250 mx\r\n";
  const std::string ok = "250 ok\r\n";
  struct Case {
    std::string name;
    Script second;
    char flag;  // 'S', 'T', 'P'
    std::string second_detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"both accept", Accepting(), 'S', "delivered: 250 2.0.0 queued as 1234"},
           {"one defers", Script{"421 later\r\n", {}}, 'T', "bad banner: 421 later"},
           {"one refuses", Script{"220 hi\r\n", {ehlo, ok, "550 5.1.1 no\r\n"}}, 'P',
            "RCPT failed: 550 5.1.1 no"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Route({"a.test", "b.test"});
    Peer peer(f.io, {Accepting(2), c.second});
    f.client.Port = peer.Port();
    Result r = f.Deliver(Envelope("s@origin.test", Strings{"x@a.test", "y@B.test", "z@a.test"}),
                         "x\r\n", {&peer});
    EXPECT_EQ(r.Success, c.flag == 'S');
    EXPECT_EQ(r.Temporary, c.flag == 'T');
    EXPECT_EQ(r.Permanent, c.flag == 'P');
    EXPECT_EQ(r.Detail,
              "[a.test] delivered: 250 2.0.0 queued as 1234; [b.test] " + c.second_detail);
  }
}

}  // namespace
}  // namespace postern::deliver
