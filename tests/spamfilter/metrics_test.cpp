// The day's tally the console shows starts afresh with each UTC day, and a
// failing filter's reason is let through to the log once a minute at most.
#include <gtest/gtest.h>

#include "spamfilter/metrics.h"

namespace postern::spamfilter {
namespace {

constexpr int64_t kMonday = 1'765'756'800;  // 2025-12-15 00:00:00 UTC

TEST(FilterMetrics, TodaysTallyStartsAfreshEachDay) {
  FilterMetrics m;
  m.Count(Action::Reject, kMonday + 10);
  m.Count(Action::Reject, kMonday + 86399);
  m.Count(std::nullopt, kMonday + 20);
  DayTally today = m.Today(kMonday + 86399);
  EXPECT_EQ(today.ByAction[static_cast<std::size_t>(Action::Reject)], 2u);
  EXPECT_EQ(today.Errors, 1u);
  // The next day shows nothing until it has checks of its own.
  EXPECT_EQ(m.Today(kMonday + 86400).ByAction[static_cast<std::size_t>(Action::Reject)], 0u);
  m.Count(Action::NoAction, kMonday + 86400);
  today = m.Today(kMonday + 86401);
  EXPECT_EQ(today.ByAction[static_cast<std::size_t>(Action::Reject)], 0u);
  EXPECT_EQ(today.ByAction[static_cast<std::size_t>(Action::NoAction)], 1u);
  EXPECT_EQ(today.Errors, 0u);
  // The counters for the metrics page keep counting across days.
  EXPECT_EQ(m.ByAction[static_cast<std::size_t>(Action::Reject)].Value(), 2u);
  EXPECT_EQ(m.Errors.Value(), 1u);
}

TEST(FilterMetrics, FailuresAreLoggedOnceAMinute) {
  FilterMetrics m;
  EXPECT_TRUE(m.LogThisError(kMonday));
  EXPECT_FALSE(m.LogThisError(kMonday + 1));
  EXPECT_FALSE(m.LogThisError(kMonday + 59));
  EXPECT_TRUE(m.LogThisError(kMonday + 60));
  EXPECT_FALSE(m.LogThisError(kMonday + 61));
}

}  // namespace
}  // namespace postern::spamfilter
