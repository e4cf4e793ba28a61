// The retry back-off: the delay table of the default policy with its cap,
// attempt counts below one, fractional factors kept to the nanosecond, and
// policies whose power overflows landing on the cap.
#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "base/time.h"
#include "config/server.h"
#include "qmgr/backoff.h"

namespace postern::qmgr {
namespace {

TEST(NextAttemptTime, DoublesFromInitialUpToTheCapAndCountsAttemptsBelowOneAsOne) {
  const base::Time now = *base::ParseRFC3339("2025-12-15T03:25:25.123456789Z");
  const config::RetryPolicy p{60, 3600, 2.0};
  struct Case {
    int64_t attempt;
    int64_t delaySeconds;
  };
  for (const Case& c : std::initializer_list<Case>{
           {-3, 60}, {0, 60}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1920},
           {7, 3600}, {8, 3600}, {1000, 3600}, {INT64_MAX, 3600}}) {
    EXPECT_EQ(NextAttemptTime(now, c.attempt, p).Sub(now), std::chrono::seconds(c.delaySeconds))
        << "attempt " << c.attempt;
  }
  // The instant itself is kept to the nanosecond.
  EXPECT_EQ(base::FormatRFC3339Nano(NextAttemptTime(now, 2, p)), "2025-12-15T03:27:25.123456789Z");
}

TEST(NextAttemptTime, FractionalPoliciesKeepNanosecondsAndTruncate) {
  const base::Time now = *base::ParseRFC3339("2025-01-01T00:00:00Z");
  struct Case {
    config::RetryPolicy p;
    int64_t attempt;
    int64_t delayNanos;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{1, 3600, 1.5}, 2, 1'500'000'000},
           {{1, 3600, 1.5}, 3, 2'250'000'000},
           {{10, 3600, 0.5}, 2, 5'000'000'000},
           // 1/3 s cannot be exact in binary; the nanoseconds are truncated.
           {{1, 3600, 1.0 / 3.0}, 2, 333'333'333},
           // A factor so large that the power is infinite is capped, not undefined.
           {{60, 3600, 1e308}, 3, 3'600'000'000'000},
       }) {
    EXPECT_EQ(NextAttemptTime(now, c.attempt, c.p).Sub(now).count(), c.delayNanos)
        << "factor " << c.p.Factor << " attempt " << c.attempt;
  }
}

}  // namespace
}  // namespace postern::qmgr
