// A smarthost in place of the MX: every domain goes to its one host and
// port without an MX question; tls: required never lets a message or a
// password go out in clear (no STARTTLS offered, or declined, is
// temporary); tls: may goes on in plain text but never logs in there; and
// refusals keep their meaning; a detail names the smarthost, not the
// recipients' domain, as who answered. The TLS handshake, the certificate check
// and AUTH itself run against a real Postfix in e2e 15.
#include <gtest/gtest.h>

#include "deliver/client.h"
#include "peer.h"

namespace postern::deliver {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

message::Meta Envelope(std::string from, Strings rcpts) {
  message::Meta meta;
  meta.Envelope.MailFrom = std::move(from);
  meta.Envelope.RcptTo = std::move(rcpts);
  return meta;
}

const std::string kEhlo = "EHLO relay.postern.test";
const std::string kPlain = "250-smarthost.test\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kOffers = "250-smarthost.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n";
const std::string kOk = "250 ok\r\n";

struct Case {
  std::string name;
  bool required;
  std::string user;
  std::vector<Script> scripts;
  std::string detail;  // Success when it starts with "delivered"
  std::vector<Strings> commands;
};

TEST(Smarthost, TakesEveryDomainAndKeepsTLSAndLoginRules) {
  const Strings mail = {"MAIL FROM:<a@origin.test>", "RCPT TO:<r@one.test>", "DATA", "QUIT"};
  auto then = [](Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"may, plain, no login", false, "",
       {{"220 hi\r\n", {kPlain, kOk, kOk, "354 go\r\n", "250 queued\r\n"}}},
       "[127.0.0.1] delivered: 250 queued", {then({kEhlo}, mail)}},
      {"required, STARTTLS not offered", true, "", {{"220 hi\r\n", {kPlain}}},
       "[127.0.0.1] relay host 127.0.0.1 does not offer STARTTLS (relay_host.tls: required)",
       {{kEhlo}}},
      {"required, STARTTLS declined", true, "",
       {{"220 hi\r\n", {kOffers, "454 4.7.0 TLS not available\r\n"}}},
       "[127.0.0.1] STARTTLS declined: 454 4.7.0 TLS not available", {{kEhlo, "STARTTLS"}}},
      {"may, plain, a login is never sent in clear", false, "user",
       {{"220 hi\r\n", {kPlain}}},
       "[127.0.0.1] relay host login needs TLS; the connection has none", {{kEhlo}}},
      {"required, handshake broken: no plain retry", true, "user",
       {{"220 hi\r\n", {kOffers, "220 go ahead\r\n<close>"}}, {"220 hi\r\n", {kPlain}}},
       "", {{kEhlo, "STARTTLS"}}},
      {"may, handshake broken: plain retry, still no login", false, "user",
       {{"220 hi\r\n", {kOffers, "220 go ahead\r\n<close>"}}, {"220 hi\r\n", {kOffers}}},
       "[127.0.0.1] relay host login needs TLS; the connection has none",
       {{kEhlo, "STARTTLS"}, {kEhlo}}},
      {"a 5xx from the smarthost is permanent", false, "",
       {{"220 hi\r\n", {kPlain, kOk, "550 5.7.1 relaying denied\r\n"}}},
       "[127.0.0.1] RCPT failed: 550 5.7.1 relaying denied",
       {{kEhlo, "MAIL FROM:<a@origin.test>", "RCPT TO:<r@one.test>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto dns = std::make_shared<FakeResolver>();
    Peer peer(io, c.scripts);
    Client client;
    client.Hostname = "relay.postern.test";
    client.Timeout = std::chrono::seconds(10);
    client.DNS = dns;
    client.Port = 1;  // the exchangers' port: never used with a smarthost
    auto relay = std::make_shared<Smarthost>();
    relay->Host = "127.0.0.1";
    relay->Port = peer.Port();
    relay->TLSRequired = c.required;
    relay->TLS = NewSmarthostTLS(true);
    relay->Username = c.user;
    relay->Password = c.user.empty() ? "" : "secret";
    client.Relay = relay;
    Result r = RunOn(io, client.DeliverMessage(Envelope("a@origin.test", {"r@one.test"}), "x\r\n"),
                     {&peer});
    if (c.detail.find("delivered") != std::string::npos) {
      EXPECT_TRUE(r.Success) << r.Detail;
    } else {
      EXPECT_EQ(r.Permanent, c.detail.find(": 5") != std::string::npos) << r.Detail;
      EXPECT_EQ(r.Temporary, !r.Permanent) << r.Detail;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(r.Detail, c.detail);
    }
    EXPECT_TRUE(dns->asked.empty()) << "an MX question was asked";
    ASSERT_EQ(peer.Connections().size(), c.commands.size());
    for (size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(peer.Connections()[i].commands, c.commands[i]) << "connection " << i;
      for (const auto& cmd : peer.Connections()[i].commands) {
        EXPECT_EQ(cmd.find("AUTH"), std::string::npos) << "sent in clear: " << cmd;
      }
    }
  }
}

// tls: may and a handshake that fails: the plain copy that follows says
// so, and why, in its detail (the log line of the delivery).
TEST(Smarthost, APlainCopyAfterAFailedHandshakeSaysSo) {
  asio::io_context io;
  auto dns = std::make_shared<FakeResolver>();
  Peer peer(io, {{"220 hi\r\n", {kOffers, "220 go ahead\r\n<close>"}},
                 {"220 hi\r\n", {kOffers, kOk, kOk, "354 go\r\n", "250 queued\r\n"}}});
  Client client;
  client.Hostname = "relay.postern.test";
  client.Timeout = std::chrono::seconds(10);
  client.DNS = dns;
  auto relay = std::make_shared<Smarthost>();
  relay->Host = "127.0.0.1";
  relay->Port = peer.Port();
  relay->TLSRequired = false;
  relay->TLS = NewSmarthostTLS(false);
  client.Relay = relay;
  Result r = RunOn(io, client.DeliverMessage(Envelope("a@origin.test", {"r@one.test"}), "x\r\n"),
                   {&peer});
  EXPECT_TRUE(r.Success) << r.Detail;
  EXPECT_TRUE(r.Detail.starts_with("[127.0.0.1] delivered: 250 queued; sent in plain text after "
                                   "TLS handshake: "))
      << r.Detail;
  EXPECT_EQ(r.TLS, "none");
  ASSERT_EQ(peer.Connections().size(), 2u);
  EXPECT_EQ(peer.Connections()[1].commands,
            (Strings{kEhlo, "MAIL FROM:<a@origin.test>", "RCPT TO:<r@one.test>", "DATA", "QUIT"}));
}

TEST(Smarthost, ANameIsLookedUpForItsAddressesNotItsMX) {
  asio::io_context io;
  auto dns = std::make_shared<FakeResolver>();
  dns->hosts["smtp.provider.test"] = {Loopback()};
  Peer peer(io, {Accepting(), Accepting()});
  Client client;
  client.Hostname = "relay.postern.test";
  client.Timeout = std::chrono::seconds(10);
  client.DNS = dns;
  auto relay = std::make_shared<Smarthost>();
  relay->Host = "smtp.provider.test";
  relay->Port = peer.Port();
  relay->TLSRequired = false;
  relay->TLS = NewSmarthostTLS(false);
  client.Relay = relay;
  Result r = RunOn(io,
                   client.DeliverMessage(Envelope("", {"a@one.test", "b@two.test"}), "x\r\n"),
                   {&peer});
  // Two domains, two dialogues with the one smarthost, which is who the
  // detail names as having taken each copy.
  EXPECT_EQ(dns->asked, (Strings{"A smtp.provider.test", "A smtp.provider.test"}));
  EXPECT_TRUE(r.Success) << r.Detail;
  EXPECT_TRUE(r.Detail.starts_with("[smtp.provider.test] delivered: 250")) << r.Detail;
  EXPECT_NE(r.Detail.find("; [smtp.provider.test] delivered: 250"), std::string::npos) << r.Detail;
  EXPECT_EQ(peer.Connections().size(), 2u);
}

}  // namespace
}  // namespace postern::deliver
