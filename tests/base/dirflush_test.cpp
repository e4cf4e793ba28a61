// DirFlusher's ordering guarantee, driven by a fake fsync that the test
// opens and closes by hand: a caller is released only by a flush that began
// after it arrived, callers that arrive during one flush share the next,
// and a failure reaches exactly the callers that relied on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirflush.h"
#include "base/fs.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

// Each call to the fake sync blocks until the test lets it finish, with a
// chosen outcome.
class GatedSync {
 public:
  Status operator()(int /*fd*/, const std::string& shown) {
    std::unique_lock lock(mu_);
    const size_t mine = entered_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return outcomes_.size() > mine; });
    if (outcomes_[mine]) return {};
    return Fail("sync " + shown + ": input/output error");
  }

  // Waits (bounded, so a broken flusher fails instead of hanging) until n
  // calls have entered; false if they never do.
  bool AwaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  // Lets the oldest unfinished call return, succeeding or failing.
  void Finish(bool ok) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(ok);
    changed_.notify_all();
  }
  size_t Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t entered_ = 0;
  std::vector<bool> outcomes_;
};

// One caller of Flush on its own thread; done() tells whether it returned.
class Caller {
 public:
  Caller(DirFlusher& flusher, const Dir& dir)
      : thread_([this, &flusher, &dir] {
          Status st = flusher.Flush(dir);
          std::lock_guard lock(mu_);
          result_ = std::move(st);
        }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Status Join() {
    thread_.join();
    return *result_;
  }

 private:
  std::mutex mu_;
  std::optional<Status> result_;
  std::thread thread_;
};

bool awaitCallers(const DirFlusher& flusher, const Dir& dir, size_t n) {
  for (int i = 0; i < 10000; ++i) {
    if (flusher.Callers(dir.fd()) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(DirFlusher, CallersDuringAFlushShareTheNextOneAndNotTheRunningOne) {
  const postern::testing::TempDir tmp;
  auto dir = OpenDir(tmp.path());
  ASSERT_TRUE(dir.has_value());
  GatedSync gate;
  DirFlusher flusher([&](int fd, const std::string& shown) { return gate(fd, shown); });

  Caller first(flusher, *dir);
  ASSERT_TRUE(gate.AwaitEntered(1));
  // These two renamed after flush 1 began: flush 1 must not release them.
  Caller second(flusher, *dir);
  Caller third(flusher, *dir);
  ASSERT_TRUE(awaitCallers(flusher, *dir, 3));

  gate.Finish(true);
  EXPECT_TRUE(first.Join().has_value());
  ASSERT_TRUE(gate.AwaitEntered(2)) << "nobody started the flush the waiters need";
  EXPECT_FALSE(second.done());
  EXPECT_FALSE(third.done());

  gate.Finish(true);
  EXPECT_TRUE(second.Join().has_value());
  EXPECT_TRUE(third.Join().has_value());
  EXPECT_EQ(gate.Entered(), 2u) << "the two waiters should have shared one flush";
  EXPECT_EQ(flusher.Callers(dir->fd()), 0u);
}

TEST(DirFlusher, AFailedFlushFailsOnlyTheCallersItWasToCover) {
  const postern::testing::TempDir tmp;
  auto dir = OpenDir(tmp.path());
  ASSERT_TRUE(dir.has_value());
  GatedSync gate;
  DirFlusher flusher([&](int fd, const std::string& shown) { return gate(fd, shown); });

  Caller first(flusher, *dir);
  ASSERT_TRUE(gate.AwaitEntered(1));
  Caller second(flusher, *dir);
  ASSERT_TRUE(awaitCallers(flusher, *dir, 2));
  gate.Finish(true);
  ASSERT_TRUE(first.Join().has_value());
  ASSERT_TRUE(gate.AwaitEntered(2));
  Caller third(flusher, *dir);  // arrives while flush 2 runs: needs flush 3
  ASSERT_TRUE(awaitCallers(flusher, *dir, 2));

  gate.Finish(false);
  auto st = second.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("input/output error"), std::string::npos);
  ASSERT_TRUE(gate.AwaitEntered(3)) << "a failure must not release a later caller";
  EXPECT_FALSE(third.done());
  gate.Finish(true);
  EXPECT_TRUE(third.Join().has_value());
}

TEST(DirFlusher, DistinctDirectoriesFlushIndependentlyAndOneDirectoryByAnyPath) {
  const postern::testing::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.path() + "/a").has_value());
  ASSERT_TRUE(MkdirAll(tmp.path() + "/b").has_value());
  auto a = OpenDir(tmp.path() + "/a");
  auto b = OpenDir(tmp.path() + "/b");
  auto a2 = OpenDir(tmp.path() + "/./b/../a");
  ASSERT_TRUE(a && b && a2);
  GatedSync gate;
  DirFlusher flusher([&](int fd, const std::string& shown) { return gate(fd, shown); });

  Caller inA(flusher, *a);
  ASSERT_TRUE(gate.AwaitEntered(1));
  // A flush of a must not hold up b.
  Caller inB(flusher, *b);
  ASSERT_TRUE(gate.AwaitEntered(2));
  // The same directory through another descriptor waits for a's next flush.
  Caller inA2(flusher, *a2);
  ASSERT_TRUE(awaitCallers(flusher, *a, 2));
  EXPECT_EQ(flusher.Callers(b->fd()), 1u);
  gate.Finish(true);
  gate.Finish(true);
  EXPECT_TRUE(inA.Join().has_value());
  EXPECT_TRUE(inB.Join().has_value());
  ASSERT_TRUE(gate.AwaitEntered(3));
  EXPECT_FALSE(inA2.done());
  gate.Finish(true);
  EXPECT_TRUE(inA2.Join().has_value());
}

TEST(DirFlusher, ManyCallersOnRealFsyncAllSucceedAndLeaveNothingBehind) {
  const postern::testing::TempDir tmp;
  auto dir = OpenDir(tmp.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(SyncDirShared(*dir).has_value());
  DirFlusher flusher;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (!flusher.Flush(*dir)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(flusher.Callers(dir->fd()), 0u);
}

}  // namespace
}  // namespace postern::base
