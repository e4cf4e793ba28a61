// The retry back-off of the queue manager: when a message that failed
// temporarily for the attempt-th time may be tried again. Pure arithmetic on
// the given instant, so it is safe from any thread and cannot fail.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace postern::config {
struct RetryPolicy;
}

namespace postern::qmgr {

// now + InitialSeconds * Factor^(attempt-1), capped at MaxSeconds; attempt
// 0 or below counts as 1. Fractional seconds are kept to the nanosecond.
base::Time NextAttemptTime(const base::Time& now, int64_t attempt, const config::RetryPolicy& p);

}  // namespace postern::qmgr
