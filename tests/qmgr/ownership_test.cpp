// One owner per queue record: an operator's retry-all, run over and over
// while deliveries defer and succeed, never meets the queue manager on a
// record. The two clocks need not agree either: here the scans run hours
// ahead of the operator's wall clock, so each side finds records the other
// is about to take.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fixture.h"
#include "queue/actions.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

TEST_F(ManagerTest, RetryAllInALoopNeverLosesProgressSplitsAPairOrSendsTwice) {
  // Every message: a forward that fails once, then one that fails three
  // times; a record that lost a write shows at the next call.
  constexpr int kMessages = 12;
  config::Config base;
  base.MaxQueueLifetime = std::chrono::hours(24 * 365 * 100);  // scans run hours apart
  configure(4, base);
  const std::map<char, int> failuresOf = {{'a', 1}, {'b', 3}};
  createdAt_ = base::Time::Now();
  std::map<std::string, std::string> idOf;  // target -> queue id
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "176576760000000000" + std::to_string(10 + i) + "-00000000000000ab";
    std::vector<DeliveryAction> plan;
    for (const auto& [name, failures] : failuresOf) {
      const std::string to = std::string(1, name) + std::to_string(i) + "@far.example";
      idOf[to] = id;
      plan.push_back(forward(to));
      for (int k = 1; k <= failures; ++k) {
        sender_->script(to, {deliver::Result::Temp("451 4.3.0 " + to + " #" + std::to_string(k))});
      }
    }
    enqueue(id, plan);
  }

  // What each record must say when its next action starts: as many
  // attempts as failures so far, and the last one's text.
  std::map<std::string, int64_t> failed;           // queue id -> failures so far
  std::map<std::string, std::string> lastFailure;  // queue id -> its detail
  std::map<std::string, int> callsTo;
  std::vector<std::string> wrong;
  sender_->onCall = [&](const std::string& to) {
    const std::string& id = idOf.at(to);
    auto meta = repo_->ReadMeta(repo_->ActivePath(), id);
    if (!meta) {
      wrong.push_back(to + ": record unreadable: " + meta.error().Message());
    } else if (meta->Attempts != failed[id] || meta->LastError != lastFailure[id]) {
      wrong.push_back(to + ": attempts " + std::to_string(meta->Attempts) + " last_error \"" +
                      meta->LastError + "\", want " + std::to_string(failed[id]) + " \"" +
                      lastFailure[id] + "\"");
    }
    const int call = ++callsTo[to];
    if (call <= failuresOf.at(to[0])) {
      ++failed[id];
      lastFailure[id] = "451 4.3.0 " + to + " #" + std::to_string(call);
    }
  };

  const std::string opLogPath = dir_ + "/operator.log";
  const int opFd = ::open(opLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
  ASSERT_GE(opFd, 0);
  auto opLog = base::NewJSONLogger(opFd);
  std::atomic<bool> stop{false};
  std::atomic<int> retries{0};
  std::thread operatorThread([&] {
    const queue::Actor actor{"api", "127.0.0.1:1"};
    while (!stop.load()) {
      (void)queue::RetryAll(*repo_, base::Time::Now(), *opLog, actor);
      retries.fetch_add(1);
      // Pacing, not waiting: leave the two test machine cores some air.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  auto allSent = [&] {
    for (const auto& [to, id] : idOf) {
      if (callsTo[to] <= failuresOf.at(to[0])) return false;
    }
    return true;
  };
  // Scans follow each other until every message is through; the operator's
  // claims make a scan pass a message over now and then, never for good.
  const base::Time start = base::Time::Now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 1; !allSent() && std::chrono::steady_clock::now() < deadline; ++round) {
    scan(start.Add(std::chrono::hours(round)));
  }
  // Let the operator run once more over whatever is left.
  const int seen = retries.load();
  while (retries.load() < seen + 2) std::this_thread::yield();
  stop.store(true);
  operatorThread.join();
  ::close(opFd);

  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  for (const auto& [to, id] : idOf) {
    EXPECT_EQ(callsTo[to], failuresOf.at(to[0]) + 1) << to << " sent twice or never";
  }
  // Every message delivered and removed: no pair split between two
  // directories, no record or temporary file left behind.
  for (const char* state : {"incoming", "active", "deferred", "bounce"}) {
    std::vector<std::string> left;
    const auto entries = base::ReadDir(path(std::string("queue/") + state));
    ASSERT_TRUE(entries.has_value());
    for (const auto& e : *entries) left.push_back(e.name);
    EXPECT_TRUE(left.empty()) << state << ": " << ::testing::PrintToString(left);

  }
}

}  // namespace
}  // namespace postern::qmgr::testing
