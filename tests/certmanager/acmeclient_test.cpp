// The ACME client's order flow against the in-process authority: a full
// issuance through http-01, the account found again, badNonce retries, and
// authorities that answer garbage, errors, wrong certificates or never
// finish, each of which must end in an error rather than a hang or a
// certificate we should not serve.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "certmanager/acmeclient.h"
#include "certmanager/challenge.h"
#include "certmanager/keypair.h"
#include "fakeca.h"

namespace postern::certmanager {
namespace {

namespace asio = boost::asio;

class ACMEClient : public ::testing::Test {
 protected:
  ACMEClient() {
    limits_.PollAttempts = 4;
    client_.emplace(ca_, std::string(testkit::FakeCA::kBase) + "/dir", "hostmaster@example.test",
                    GenerateP256Key().value(), challenges_, sleep(), limits_);
  }

  sleepFn sleep() {
    return [this](base::Duration d) -> asio::awaitable<bool> {
      ++sleeps_;
      lastSleep_ = d;
      co_return keepGoing_;
    };
  }

  base::Result<issuedCert> obtain(const std::string& host) {
    std::optional<base::Result<issuedCert>> got;
    asio::co_spawn(io_, client_->Obtain(host),
                   [&](std::exception_ptr e, base::Result<issuedCert> r) {
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    io_.restart();
    io_.run();
    return got.value_or(base::Fail("coroutine did not finish"));
  }

  asio::io_context io_;
  ChallengeHandler challenges_;
  testkit::FakeCA ca_{challenges_};
  acmeClient::Limits limits_;
  std::optional<acmeClient> client_;
  int sleeps_ = 0;
  base::Duration lastSleep_{0};
  bool keepGoing_ = true;
};

TEST_F(ACMEClient, ObtainsACertificateThroughHTTP01AndReusesTheAccount) {
  auto got = obtain("mx.example.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto pair = ParseKeyPair(got->ChainPEM, got->KeyPEM, "chain", "key");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(DescribeLeaf((*pair)->Leaf.get())->SANs, std::vector<std::string>{"mx.example.test"});
  EXPECT_EQ(sk_X509_num((*pair)->Intermediates.get()), 1) << "the CA certificate follows";
  EXPECT_TRUE(ca_.termsAgreed);
  EXPECT_EQ(ca_.contacts, std::vector<std::string>{"mailto:hostmaster@example.test"});
  // The token is taken down once the authorisation is over.
  EXPECT_EQ(challenges_.Serve("GET", std::string(kChallengePrefix) + "tok_-1", "h").Status, 404);
  for (const std::size_t cap : ca_.maxBodies) {
    EXPECT_GT(cap, 0u);
    EXPECT_LE(cap, 256u * 1024u);
  }

  auto second = obtain("smtp.example.test");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(ca_.newAccounts, 1);
  EXPECT_EQ(ca_.directoryGets, 1);
  EXPECT_EQ(ca_.newOrders, 2);
  EXPECT_NE(second->KeyPEM, got->KeyPEM) << "a fresh key per certificate";
}

TEST_F(ACMEClient, BadNonceIsRetriedWithTheNonceItCarries) {
  ca_.badNonces = 3;
  auto got = obtain("mx.example.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  ca_.badNonces = 100;
  auto refused = obtain("mx.example.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("badNonce"), std::string::npos)
      << refused.error().Message();

  // After a failure the next attempt starts from the directory and the account.
  ca_.badNonces = 0;
  ASSERT_TRUE(obtain("mx.example.test").has_value());
  EXPECT_EQ(ca_.directoryGets, 2);
  EXPECT_EQ(ca_.newAccounts, 2);
}

struct BrokenCase {
  const char* name;
  std::function<void(testkit::FakeCA&)> setup;
  const char* want;  // a part of the error text
};

TEST_F(ACMEClient, MisbehavingAuthoritiesEndInAnError) {
  const BrokenCase cases[] = {
      {"garbage directory", [](auto& ca) { ca.directoryOverride = "<html>hello</html>"; },
       "acme: directory: reply is not a JSON object"},
      {"plain-http directory entries",
       [](auto& ca) {
         ca.directoryOverride =
             R"({"newNonce":"http://ca.test/nonce","newAccount":"https://ca.test/account",)"
             R"("newOrder":"https://ca.test/order"})";
       },
       "acme: directory: no https URL in newNonce"},
      {"rate limited", [](auto& ca) { ca.newOrderStatus = 429; },
       "acme: new order: 429 urn:ietf:params:acme:error:rateLimited: too many orders"},
      {"failed validation", [](auto& ca) { ca.answerWrongly = true; },
       "acme: authorization is \"invalid\": urn:ietf:params:acme:error:unauthorized: key "
       "authorization mismatch"},
      {"never validates", [](auto& ca) { ca.neverValidate = true; },
       "acme: authorization did not complete"},
      {"certificate for another name", [](auto& ca) { ca.issueFor = "evil.example.test"; },
       "acme: certificate: issued certificate does not name mx.example.test"},
      {"certificate that is no PEM", [](auto& ca) { ca.certificateOverride = "{}"; },
       "acme: certificate: tls: load certificate"},
  };
  for (const auto& c : cases) {
    ChallengeHandler challenges;
    testkit::FakeCA ca(challenges);
    c.setup(ca);
    acmeClient client(ca, std::string(testkit::FakeCA::kBase) + "/dir", "",
                      GenerateP256Key().value(), challenges, sleep(), limits_);
    std::optional<base::Result<issuedCert>> got;
    asio::co_spawn(io_, client.Obtain("mx.example.test"),
                   [&](std::exception_ptr e, base::Result<issuedCert> r) {
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    io_.restart();
    io_.run();
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->has_value()) << c.name;
    EXPECT_NE(got->error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got->error().Message();
    EXPECT_EQ(challenges.Serve("GET", std::string(kChallengePrefix) + "tok_-1", "h").Status, 404)
        << c.name << ": token left up";
  }
}

TEST_F(ACMEClient, StoppingEndsAWaitAndTakesTheTokenDown) {
  ca_.neverValidate = true;
  keepGoing_ = false;
  auto got = obtain("mx.example.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(challenges_.Serve("GET", std::string(kChallengePrefix) + "tok_-1", "h").Status, 404);
}

TEST(ACMEProblems, AreShortPrintableAndTolerateNonsense) {
  EXPECT_EQ(problemText(R"({"type":"urn:x:badCSR","detail":"no"})"), "urn:x:badCSR: no");
  EXPECT_EQ(problemText(R"({"detail":"line\nbreak"})"), "line break");
  EXPECT_EQ(problemText(""), "empty reply");
  EXPECT_EQ(problemText("<html>"), "reply that is no problem document");
  EXPECT_LE(problemText(R"({"detail":")" + std::string(10000, 'x') + "\"}").size(), 310u);
}

}  // namespace
}  // namespace postern::certmanager
