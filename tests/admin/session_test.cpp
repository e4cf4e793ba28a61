// The session store: independent sessions, logout, server-side expiry with
// the cookie's lifetime, and the bound with oldest-first eviction.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "admin/session.h"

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

}  // namespace
}  // namespace postern::admin
