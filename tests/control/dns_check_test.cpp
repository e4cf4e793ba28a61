// The DNS check's asking side: every question at once through a resolver,
// each bounded in time, with answers kept briefly. The verdicts have their
// own tables (dns_judge_test.cpp).
#include <chrono>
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

const std::string kHost = "mx.example.org";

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
