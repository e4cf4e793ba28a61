// The DNS check: verdicts judged from answers (a table per kind of record),
// and the checker asking every question at once through a resolver, each
// bounded in time, with answers kept briefly.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "deliver/resolver.h"

namespace postern::control {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

Answer found(Strings texts) { return texts; }
Answer nxdomain() { return base::Fail(base::Error::WithDetail(deliver::ErrDomainNotFound, "x")); }
Answer servfail() { return base::Fail("lookup: server failure"); }

const std::string kHost = "mx.example.org";
const std::string kDKIM = "v=DKIM1; k=ed25519; p=ABCDEF==";

std::vector<DNSRecord> records() {
  DKIMHints dkim;
  dkim["example.org"] = {{"s1", "ed25519", false, kDKIM, ""}};
  return BootstrapDNSRecords(kHost, {"example.org"}, dkim);
}

// Each case answers every question; the verdicts are read in record order:
// host, MX, SPF, DMARC, DKIM, PTR.
TEST(JudgeRecords, VerdictsPerKindOfRecord) {
  const auto recs = records();
  ASSERT_EQ(recs.size(), 6u);
  struct Case {
    const char* name;
    Answers answers;
    std::vector<boost::asio::ip::address> own;
    Strings want;
  };
  const Answers allGood = {
      {{"A", kHost}, found({"192.0.2.1"})},
      {{"AAAA", kHost}, found({})},
      {{"MX", "example.org"}, found({"10 MX.Example.org."})},
      {{"TXT", "example.org"}, found({"google-site-verification=x", "v=spf1   MX -all"})},
      {{"TXT", "_dmarc.example.org"},
       found({"v=DMARC1;p=quarantine; rua=mailto:postmaster@example.org"})},
      {{"TXT", "s1._domainkey.example.org"}, found({"k=ed25519; p=ABC DEF=="})},
      {{"PTR", "192.0.2.1"}, found({"mx.example.org."})},
  };
  Answers different = allGood;
  different[{"A", kHost}] = found({"198.51.100.7"});
  different[{"MX", "example.org"}] = found({"10 mail.elsewhere.test."});
  different[{"TXT", "example.org"}] = found({"v=spf1 a -all"});
  different[{"TXT", "_dmarc.example.org"}] = found({"v=DMARC1; p=none"});
  different[{"TXT", "s1._domainkey.example.org"}] = found({"v=DKIM1; k=rsa; p=ABCDEF=="});
  different[{"PTR", "198.51.100.7"}] = found({"static.provider.test"});
  const Answers missing = {
      {{"A", kHost}, nxdomain()},
      {{"AAAA", kHost}, nxdomain()},
      {{"MX", "example.org"}, found({})},
      {{"TXT", "example.org"}, found({"some=token"})},
      {{"TXT", "_dmarc.example.org"}, nxdomain()},
      {{"TXT", "s1._domainkey.example.org"}, nxdomain()},
  };
  Answers failing = allGood;
  failing[{"A", kHost}] = servfail();
  failing[{"AAAA", kHost}] = servfail();
  failing[{"MX", "example.org"}] = servfail();
  Answers noReverse = allGood;
  noReverse[{"PTR", "192.0.2.1"}] = nxdomain();
  const std::vector<Case> cases = {
      {"all published", allGood, {}, {"published", "published", "published", "published",
                                      "published", "published"}},
      {"own address named", allGood, {boost::asio::ip::make_address("192.0.2.1")},
       {"published", "published", "published", "published", "published", "published"}},
      {"all different", different, {boost::asio::ip::make_address("192.0.2.1")},
       {"different", "different", "different", "different", "different", "different"}},
      {"all missing", missing, {}, {"missing", "missing", "missing", "missing", "missing",
                                    "missing"}},
      {"no reverse entry", noReverse, {}, {"published", "published", "published", "published",
                                           "published", "missing"}},
      {"server failures", failing, {}, {"unchecked", "unchecked", "published", "published",
                                        "published", "unchecked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto live = JudgeRecords(kHost, recs, c.answers, c.own);
    Strings got;
    for (const auto& l : live) got.emplace_back(VerdictName(l.Verdict));
    EXPECT_EQ(got, c.want);
  }
  // What DNS said is shown beside what we suggest: only the records of the
  // kind in question.
  const auto live = JudgeRecords(kHost, recs, different, {});
  EXPECT_EQ(live[2].Live, Strings{"v=spf1 a -all"});
  EXPECT_EQ(live[5].Live, Strings{"198.51.100.7 -> static.provider.test"});
  EXPECT_EQ(JudgeRecords(kHost, recs, allGood, {})[2].Live, Strings{"v=spf1   MX -all"});
  EXPECT_EQ(JudgeRecords(kHost, recs, failing, {})[1].Error, "lookup: server failure");
}

TEST(JudgeRecords, QuestionsFollowTheRecords) {
  const auto recs = records();
  const auto first = QuestionsFor(kHost, recs);
  EXPECT_EQ(first, (std::vector<Question>{{"A", kHost},
                                          {"AAAA", kHost},
                                          {"MX", "example.org"},
                                          {"TXT", "_dmarc.example.org"},
                                          {"TXT", "example.org"},
                                          {"TXT", "s1._domainkey.example.org"}}));
  const Answers answers = {{{"A", kHost}, found({"192.0.2.1"})},
                           {{"AAAA", kHost}, found({"2001:db8::1"})}};
  EXPECT_EQ(ReverseQuestions(kHost, answers),
            (std::vector<Question>{{"PTR", "192.0.2.1"}, {"PTR", "2001:db8::1"}}));
}

// Answers TXT from a table after a delay, never answers "slow.test", and
// counts the questions.
class FakeResolver final : public deliver::Resolver {
 public:
  explicit FakeResolver(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(
      std::string, base::Duration) override {
    ++asked;
    co_return std::vector<deliver::MXRecord>{{"mx.example.org", 10}};
  }
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return base::Fail("unused");
  }
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupAddresses(
      std::string, bool v6, base::Duration) override {
    ++asked;
    if (v6) co_return std::vector<asio::ip::address>{};
    co_return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  }
  asio::awaitable<base::Result<std::vector<std::string>>> LookupPTR(asio::ip::address,
                                                                    base::Duration) override {
    ++asked;
    co_return std::vector<std::string>{"mx.example.org"};
  }
  asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string name, base::Duration timeout) override {
    ++asked;
    asio::steady_timer wait(ex_, name == "slow.test" ? timeout : std::chrono::milliseconds(100));
    co_await wait.async_wait(asio::use_awaitable);
    if (name == "slow.test") co_return base::Fail("lookup TXT for slow.test: timed out");
    co_return std::vector<std::string>{"v=spf1 mx -all"};
  }
  int asked = 0;

 private:
  asio::any_io_executor ex_;
};

TEST(DNSChecker, AsksAtOnceBoundedAndKeepsAnswers) {
  asio::io_context io;
  auto resolver = std::make_shared<FakeResolver>(io.get_executor());
  DNSChecker checker(resolver, std::chrono::milliseconds(300), std::chrono::seconds(30));
  std::vector<DNSRecord> recs = BootstrapDNSRecords(kHost, {"a.test", "b.test", "c.test"});
  recs.push_back({"TXT", "slow.test", "v=spf1 mx -all", ""});
  std::vector<LiveRecord> first, second;
  std::chrono::steady_clock::duration took{};
  int askedFirst = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        first = co_await checker.Check(kHost, recs, {});
        took = std::chrono::steady_clock::now() - start;
        askedFirst = resolver->asked;
        second = co_await checker.Check(kHost, recs, {});
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // Ten TXT questions of 100 ms each and one that never answers: together,
  // bounded by the 300 ms limit, not one after the other.
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_EQ(first.size(), recs.size());
  EXPECT_EQ(VerdictName(first[0].Verdict), "published");
  EXPECT_EQ(VerdictName(first[2].Verdict), "published");  // SPF of a.test
  EXPECT_EQ(VerdictName(first.back().Verdict), "unchecked");
  EXPECT_EQ(first.back().Error, "lookup TXT for slow.test: timed out");
  // A second check moments later asks nothing: answers are kept (a failure
  // that may pass only for a few seconds).
  EXPECT_EQ(resolver->asked, askedFirst);
  EXPECT_EQ(VerdictName(second[2].Verdict), "published");
}

}  // namespace
}  // namespace postern::control
