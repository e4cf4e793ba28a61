// Sends under the destinations block: a message's copies for one domain
// share one transaction and each keeps its own outcome in the record (the
// delivered ones are recorded even when another recipient defers the
// message); a destination at its connection limit leaves the message in
// active, untouched, for a later scan; without the block every copy is
// sent on its own, as before.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace postern::qmgr::testing {
namespace {

// Answers by recipient; records every call, and a shared transaction as one.
class GroupingSender final : public outbound::Sender {
 public:
  std::map<std::string, deliver::Result> answers;  // by recipient; none: delivered
  std::vector<std::vector<std::string>> calls;      // the recipients of each call
  bool hold = false;                                // calls wait until released
  std::optional<asio::steady_timer> gate;

  asio::awaitable<deliver::Result> Forward(std::string_view, std::string_view,
                                           std::string_view to, const deliver::Body&,
                                           std::string_view, std::string_view) const override {
    auto* self = const_cast<GroupingSender*>(this);
    self->calls.push_back({std::string(to)});
    if (hold) co_await self->gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return answerFor(std::string(to));
  }
  asio::awaitable<std::vector<deliver::Result>> ForwardGroup(
      std::string_view, std::string_view, std::string_view, const std::vector<std::string>& to,
      const deliver::Body&, std::string_view, std::string_view) const override {
    auto* self = const_cast<GroupingSender*>(this);
    self->calls.push_back(to);
    std::vector<deliver::Result> out;
    for (const auto& rcpt : to) out.push_back(answerFor(rcpt));
    co_return out;
  }

 private:
  deliver::Result answerFor(const std::string& to) const {
    auto it = answers.find(to);
    return it == answers.end() ? deliver::Result::Ok("delivered: 250 ok") : it->second;
  }
};

class DestinationsTest : public ManagerTest {
 protected:
  void useGrouping(std::shared_ptr<const config::DestinationSettings> settings) {
    sender = std::make_shared<GroupingSender>();
    sender->gate.emplace(io_.get_executor(), asio::steady_timer::time_point::max());
    engine_->sender = sender;
    config::Config base;
    base.Destinations = std::move(settings);
    configure(4, base);
  }
  std::shared_ptr<GroupingSender> sender;
};

std::shared_ptr<const config::DestinationSettings> grouping(int64_t concurrency = 20) {
  auto s = std::make_shared<config::DestinationSettings>();
  s->GroupRecipients = true;
  s->Defaults.Concurrency = concurrency;
  return s;
}

TEST_F(DestinationsTest, OneTransactionPerDomainEachRecipientKeepsItsOutcome) {
  useGrouping(grouping());
  deliver::Result refused = deliver::Result::Perm("[x.test] RCPT failed: 550 5.1.1 no");
  refused.Reply = "550 5.1.1 no";
  sender->answers["b@X.test"] = refused;
  sender->answers["d@y.test"] = deliver::Result::Temp("[y.test] RCPT failed: 451 later");
  enqueue("m1", std::vector{relay("a@x.test"), relay("d@y.test"), relay("b@X.test"),
                            relay("c@x.test")});
  ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
  scan(at("2025-12-15T03:00:01Z"));

  EXPECT_EQ(sender->calls, (std::vector<std::vector<std::string>>{
                               {"a@x.test", "b@X.test", "c@x.test"}, {"d@y.test"}}));
  // y.test deferred the message; what x.test took is on record all the same,
  // so the retry sends only to d.
  ASSERT_EQ(idsIn("deferred"), std::vector<std::string>{"m1"});
  const auto meta = metaIn("deferred", "m1");
  const auto& actions = *meta.Delivery->Actions;
  EXPECT_TRUE(actions[0].Done);
  EXPECT_FALSE(actions[1].Done || actions[1].Failed);
  EXPECT_TRUE(actions[2].Failed);
  EXPECT_FALSE(actions[2].Done);
  EXPECT_TRUE(actions[3].Done);
  EXPECT_EQ(meta.Attempts, 1);
}

TEST_F(DestinationsTest, WithoutTheBlockEveryCopyIsItsOwnSend) {
  sender = std::make_shared<GroupingSender>();
  engine_->sender = sender;
  configure(4);
  enqueue("m1", std::vector{relay("a@x.test"), relay("b@x.test")});
  ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
  scan(at("2025-12-15T03:00:01Z"));
  EXPECT_EQ(sender->calls, (std::vector<std::vector<std::string>>{{"a@x.test"}, {"b@x.test"}}));
  EXPECT_TRUE(idsIn("active").empty());
}

TEST_F(DestinationsTest, ADestinationAtItsLimitLeavesTheMessageInActiveUntouched) {
  useGrouping(grouping(1));
  sender->hold = true;
  enqueue("m1", std::vector{relay("a@x.test")});
  enqueue("m2", std::vector{relay("b@x.test")});
  ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
  startScan(at("2025-12-15T03:00:01Z"));
  runUntil([&] { return scanDone_ && sender->calls.size() == 1 && mgr_->inflightCount() == 1; });
  // One connection at a time: the other message waits in active, with no
  // attempt counted and nothing written.
  const std::string waiting = sender->calls[0][0] == "a@x.test" ? "m2" : "m1";
  EXPECT_EQ(metaIn("active", waiting).Attempts, 0);
  // A scan meanwhile does not start it again.
  scanDone_ = false;
  startScan(at("2025-12-15T03:00:02Z"));
  runUntil([&] { return scanDone_; });
  EXPECT_EQ(sender->calls.size(), 1u);
  // Once the first send ends, the next scan takes it.
  sender->hold = false;
  sender->gate->cancel();
  runUntil([&] { return idsIn("active").size() == 1 && mgr_->inflightCount() == 0; });
  scan(at("2025-12-15T03:00:03Z"));
  EXPECT_EQ(sender->calls.size(), 2u);
  EXPECT_TRUE(idsIn("active").empty());
}

}  // namespace
}  // namespace postern::qmgr::testing
