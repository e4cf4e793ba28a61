// Early wake-ups of the queue manager: an enqueue brings a scan at once
// instead of at the next tick, wake-ups that come during a scan are served
// by exactly one more scan, and an early scan leaves deferred mail alone.
// The scan interval is an hour, so only a wake-up can explain a delivery.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fixture.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

class WakeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto root = config::ParseYAML(
        "server: {hostname: mx.example.net, qmgr_scan_interval: 1h}\n"
        "domains: [{name: example.com, local_delivery: true}]\n");
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    auto compiled = config::CompileTest(*root);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().Message();
    hourly_ = std::move(*compiled);
  }

  // A manager with the given concurrency that scans hourly, woken by every
  // enqueue as the process wires it, and its Run started and waiting.
  void startHourly(int64_t concurrency) {
    ASSERT_NO_FATAL_FAILURE(configure(concurrency, hourly_));
    ASSERT_EQ(mgr_->ScanInterval(), std::chrono::hours(1));
    repo_->OnEnqueued([weak = std::weak_ptr<Manager>(mgr_)] {
      if (auto m = weak.lock()) m->Wake();
    });
    asio::co_spawn(io_, mgr_->Run(ctx_), [](std::exception_ptr e, base::Status) {
      ASSERT_FALSE(e);
    });
    io_.restart();
    io_.poll();
    ASSERT_EQ(mgr_->scanCount(), 0u);
  }

  // runUntil, but a wake-up that never comes fails the test instead of
  // leaving it asleep until the hourly tick.
  void runUntilWithin(const std::function<bool()>& pred) {
    io_.restart();
    while (!pred()) {
      ASSERT_GT(io_.run_one_for(std::chrono::seconds(20)), 0u) << "the manager went to sleep";
    }
  }

  size_t successes() const {
    size_t n = 0;
    for (const auto& o : logs()) n += o.at("msg").as_string() == "delivery_success";
    return n;
  }

  config::Config hourly_;
};

TEST_F(WakeTest, AnEnqueueBringsAnEarlyScanThatDeliversButLeavesDeferredMailAlone) {
  // A deferred message already due: only a periodic scan may take it up.
  const std::string due = "1765767600000000000-0000000000000031";
  message::Meta m = enqueue(due, std::vector<DeliveryAction>{local("bob@example.com")});
  ASSERT_TRUE(repo_->PromoteIncomingToActive(due).has_value());
  m.NextAttempt = at("2025-12-15T03:00:00Z");
  ASSERT_TRUE(repo_->MoveActiveToDeferred(due, m).has_value());

  startHourly(4);
  const std::string id = "1765767600000000000-0000000000000032";
  enqueue(id, std::vector<DeliveryAction>{local("bob@example.com")});
  runUntilWithin([&] { return successes() == 1; });

  EXPECT_TRUE(exists("data/mailboxes/example.com/bob/" + id + ".eml"));
  EXPECT_TRUE(idsIn("incoming").empty());
  EXPECT_TRUE(idsIn("active").empty());
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{due});
  EXPECT_EQ(mgr_->scanCount(), 1u);
  ctx_.Cancel();
  io_.run();
}

TEST_F(WakeTest, WakeUpsDuringAScanAreServedByExactlyOneMoreScan) {
  startHourly(1);
  sender_->closeGate();
  const std::string a = "1765767600000000000-0000000000000041";
  const std::string b = "1765767600000000000-0000000000000042";
  enqueue(a, std::vector<DeliveryAction>{forward("a@far.example")});
  enqueue(b, std::vector<DeliveryAction>{forward("b@far.example")});
  // The scan starts a's delivery and then waits for the one slot.
  runUntilWithin([&] { return !sender_->events.empty(); });
  ASSERT_EQ(mgr_->scanCount(), 1u);

  // Two wake-ups, each seen by the manager, while that scan still waits.
  const std::string c = "1765767600000000000-0000000000000043";
  const std::string d = "1765767600000000000-0000000000000044";
  enqueue(c, std::vector<DeliveryAction>{forward("c@far.example")});
  io_.poll();
  enqueue(d, std::vector<DeliveryAction>{forward("d@far.example")});
  io_.poll();
  ASSERT_EQ(mgr_->scanCount(), 1u);

  sender_->openGate();
  runUntilWithin([&] { return successes() == 4; });
  EXPECT_EQ(mgr_->scanCount(), 2u);
  std::vector<std::string> order;
  for (const auto& call : sender_->calls) order.push_back(call.to);
  EXPECT_EQ(order, (std::vector<std::string>{"a@far.example", "b@far.example", "c@far.example",
                                             "d@far.example"}));
  ctx_.Cancel();
  io_.run();
}

}  // namespace
}  // namespace postern::qmgr::testing
