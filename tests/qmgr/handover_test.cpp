// Mailbox copies handed to a peer (an LMTP store) instead of written: one
// hand-over per message for every copy still to make, and each copy's
// answer recorded on its own, so a copy deferred or refused neither holds
// back nor repeats the copies the peer already holds.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "localdelivery/mailbox_store.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

// Answers from a script per mailbox (success once it runs out), and what
// each hand-over carried.
class FakePeerStore final : public localdelivery::MailboxStore {
 public:
  bool HandsOver() const override { return true; }
  base::Status Store(std::string_view, std::string_view, std::string_view) const override {
    return base::Fail("not written here");
  }
  base::Status StoreLinked(std::string_view, std::string_view, const base::Dir&,
                           std::string_view) const override {
    return base::Fail("not written here");
  }
  asio::awaitable<std::vector<deliver::Result>> Deliver(std::string mailFrom,
                                                        std::vector<std::string> mailboxes,
                                                        deliver::Body body) const override {
    auto raw = body.ReadAllBlocking();
    calls.push_back({mailFrom, mailboxes, raw ? *raw : "<unreadable>"});
    std::vector<deliver::Result> out;
    for (const auto& m : mailboxes) {
      auto& queue = script[m];
      if (queue.empty()) {
        out.push_back(deliver::Result::Ok("250 2.0.0 saved"));
      } else {
        out.push_back(queue.front());
        queue.pop_front();
      }
    }
    co_return out;
  }

  struct Call {
    std::string mailFrom;
    std::vector<std::string> mailboxes;
    std::string raw;
  };
  mutable std::vector<Call> calls;
  mutable std::map<std::string, std::deque<deliver::Result>> script;
};

deliver::Result refused(std::string reply, std::string status) {
  deliver::Result r = deliver::Result::Perm("lmtp b@example.com: " + reply);
  r.Reply = std::move(reply);
  r.Status = std::move(status);
  return r;
}

class HandOverTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    engine_->store = peer_;
  }
  std::shared_ptr<FakePeerStore> peer_ = std::make_shared<FakePeerStore>();
};

const std::string kRaw = "From: alice@example.org\r\nSubject: hi\r\n\r\nbody\r\n";

// The first copy deferred, the second taken: the second is recorded before
// the message waits, so the retry hands over the first alone.
TEST_F(HandOverTest, ACopyDeferredKeepsTheOthersDoneAndOnlyItIsHandedOverAgain) {
  const std::string id = "1765767600000000000-00000000000000b1";
  enqueue(id, std::vector<DeliveryAction>{local("a@example.com"), local("b@example.com"),
                                          forward("carol@far.example")},
          kRaw);
  peer_->script["a@example.com"] = {deliver::Result::Temp("lmtp a@example.com: 451 4.3.0 busy")};
  scan(at("2025-12-15T03:25:25Z"));

  ASSERT_EQ(peer_->calls.size(), 1u);
  EXPECT_EQ(peer_->calls[0].mailboxes,
            (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(peer_->calls[0].mailFrom, "alice@example.org");
  EXPECT_EQ(peer_->calls[0].raw, kRaw);
  EXPECT_TRUE(sender_->calls.empty());
  ASSERT_EQ(idsIn("deferred"), std::vector<std::string>{id});
  message::Meta m = metaIn("deferred", id);
  EXPECT_FALSE((*m.Delivery->Actions)[0].Done);
  EXPECT_TRUE((*m.Delivery->Actions)[1].Done);
  EXPECT_EQ(m.LastError, "lmtp a@example.com: 451 4.3.0 busy");

  scan(at("2025-12-15T03:26:25Z"));
  ASSERT_EQ(peer_->calls.size(), 2u);
  EXPECT_EQ(peer_->calls[1].mailboxes, std::vector<std::string>{"a@example.com"});
  ASSERT_EQ(sender_->calls.size(), 1u);
  for (const char* state : {"incoming", "active", "deferred", "bounce"}) {
    EXPECT_TRUE(base::ReadDir(path(std::string("queue/") + state))->empty()) << state;
  }
}

// A full mailbox is that recipient's permanent failure only: the other
// copy is made, the forward still goes, and the bounce at the end carries
// the peer's own words.
TEST_F(HandOverTest, AFullMailboxFailsThatCopyAloneWithThePeersText) {
  const std::string id = "1765767600000000000-00000000000000b2";
  enqueue(id, std::vector<DeliveryAction>{local("a@example.com"), local("b@example.com"),
                                          forward("carol@far.example")},
          kRaw);
  const std::string full = "552 5.2.2 <b@example.com> Quota exceeded (mailbox for user is full)";
  peer_->script["b@example.com"] = {refused(full, "5.2.2")};
  scan(at("2025-12-15T03:25:25Z"));

  ASSERT_EQ(peer_->calls.size(), 1u);
  ASSERT_EQ(sender_->calls.size(), 1u);
  ASSERT_EQ(idsIn("bounce"), std::vector<std::string>{id});
  message::Meta m = metaIn("bounce", id);
  const auto& actions = *m.Delivery->Actions;
  EXPECT_TRUE(actions[0].Done);
  EXPECT_TRUE(actions[1].Failed);
  EXPECT_EQ(actions[1].Detail, "lmtp b@example.com: " + full);
  EXPECT_EQ(m.LastError, "lmtp b@example.com: " + full);
  EXPECT_TRUE(actions[2].Done);
}

}  // namespace
}  // namespace postern::qmgr::testing
