// The session store: independent sessions, logout, server-side expiry with
// the cookie's lifetime, and the bound with oldest-first eviction. The login
// throttle, which shares the store's shape, is tested here too.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "admin/session.h"
#include "admin/throttle.h"

namespace postern::admin {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  auto fn() {
    return [this] { return now; };
  }
};

TEST(SessionStore, SessionsAreIndependentAndLogoutEndsOnlyOne) {
  SessionStore store;
  store.Insert("a", "csrf-a");
  store.Insert("b", "csrf-b");
  ASSERT_TRUE(store.Lookup("a").has_value());
  EXPECT_EQ(store.Lookup("a")->csrf, "csrf-a");
  EXPECT_EQ(store.Lookup("b")->csrf, "csrf-b");
  store.Delete("a");
  EXPECT_FALSE(store.Lookup("a").has_value());
  EXPECT_TRUE(store.Lookup("b").has_value());
  EXPECT_FALSE(store.Lookup("").has_value());
  EXPECT_FALSE(store.Lookup("unknown").has_value());
}

TEST(SessionStore, ExpiresWithTheCookieOnTheServerToo) {
  FakeClock clock;
  SessionStore store(8, clock.fn());
  store.Insert("s", "t");
  clock.now += SessionStore::kLifetime - 1s;
  EXPECT_TRUE(store.Lookup("s").has_value());
  clock.now += 1s;
  EXPECT_FALSE(store.Lookup("s").has_value());
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStore, FullStoreDropsTheOldestFirst) {
  FakeClock clock;
  SessionStore store(3, clock.fn());
  for (const char* id : {"s1", "s2", "s3"}) {
    store.Insert(id, id);
    clock.now += 1s;
  }
  store.Insert("s4", "s4");
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Lookup("s1").has_value());
  for (const char* id : {"s2", "s3", "s4"}) EXPECT_TRUE(store.Lookup(id).has_value()) << id;
}

TEST(SessionStore, ExpiredSessionsMakeRoomBeforeLiveOnesAreEvicted) {
  FakeClock clock;
  SessionStore store(2, clock.fn());
  store.Insert("old", "x");
  clock.now += SessionStore::kLifetime;
  store.Insert("live", "y");
  store.Insert("new", "z");
  EXPECT_TRUE(store.Lookup("live").has_value());
  EXPECT_TRUE(store.Lookup("new").has_value());
}

TEST(LoginThrottle, FreeAttemptsThenGrowingCappedDelay) {
  FakeClock clock;
  LoginThrottle throttle(16, clock.fn());
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle.DelayFor(ip), 0ms) << "after " << i << " failures";
    throttle.NoteFailure(ip);
  }
  EXPECT_EQ(throttle.DelayFor(ip), 1000ms);
  throttle.NoteFailure(ip);
  EXPECT_EQ(throttle.DelayFor(ip), 2000ms);
  for (int i = 0; i < 40; ++i) throttle.NoteFailure(ip);
  EXPECT_EQ(throttle.DelayFor(ip), LoginThrottle::kMaxDelay);
  // Other clients are not slowed.
  EXPECT_EQ(throttle.DelayFor("192.0.2.8"), 0ms);
}

TEST(LoginThrottle, SuccessOrQuietTimeClearsTheRecord) {
  FakeClock clock;
  LoginThrottle throttle(16, clock.fn());
  for (int i = 0; i < 10; ++i) throttle.NoteFailure("a");
  for (int i = 0; i < 10; ++i) throttle.NoteFailure("b");
  throttle.NoteSuccess("a");
  EXPECT_EQ(throttle.DelayFor("a"), 0ms);
  EXPECT_GT(throttle.DelayFor("b"), 0ms);
  clock.now += LoginThrottle::kForgetAfter;
  EXPECT_EQ(throttle.DelayFor("b"), 0ms);
}

TEST(LoginThrottle, BoundedByDroppingTheLeastRecentlyFailed) {
  FakeClock clock;
  LoginThrottle throttle(2, clock.fn());
  for (int i = 0; i < 10; ++i) throttle.NoteFailure("a");
  for (int i = 0; i < 10; ++i) throttle.NoteFailure("b");
  throttle.NoteFailure("a");  // a is now the most recent
  for (int i = 0; i < 10; ++i) throttle.NoteFailure("c");
  EXPECT_GT(throttle.DelayFor("a"), 0ms);
  EXPECT_EQ(throttle.DelayFor("b"), 0ms);
  EXPECT_GT(throttle.DelayFor("c"), 0ms);
}

}  // namespace
}  // namespace postern::admin
