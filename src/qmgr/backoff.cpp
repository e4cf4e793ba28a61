// Exponential retry back-off; see backoff.h.
#include "qmgr/backoff.h"

#include <cmath>
#include <cstdint>

#include "config/server.h"

namespace postern::qmgr {

base::Time NextAttemptTime(const base::Time& now, int64_t attempt, const config::RetryPolicy& p) {
  const int64_t n = attempt > 0 ? attempt : 1;
  double secs = static_cast<double>(p.InitialSeconds) *
                std::pow(p.Factor, static_cast<double>(n - 1));
  const double max = static_cast<double>(p.MaxSeconds);
  // A huge attempt count makes the power infinite (or NaN with odd factors);
  // both must land on the cap instead of an undefined float-to-int cast.
  if (!(secs <= max)) secs = max;
  double nanos = std::trunc(secs * 1e9);
  // Keep the conversion defined even for a cap beyond what int64 nanoseconds
  // hold (about 292 years); no sane policy gets near it.
  constexpr double kMaxNanos = 9.2e18;
  if (nanos > kMaxNanos) nanos = kMaxNanos;
  if (nanos < -kMaxNanos) nanos = -kMaxNanos;
  return now.Add(base::Duration(static_cast<int64_t>(nanos)));
}

}  // namespace postern::qmgr
