// The content filter's counters for the metrics page and the log line of
// a failed check: messages checked by the filter's action, checks that
// failed, and a gate that lets the failure's reason be logged once a
// minute at most; and the day's tally the console shows. Process-wide;
// relaxed atomics (the day's tally under its own small lock), safe from
// any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/metrics.h"
#include "spamfilter/verdict.h"

namespace postern::spamfilter {

// Checks of one UTC day (days since the epoch).
struct DayTally {
  int64_t Day = 0;
  std::array<uint64_t, 6> ByAction{};  // indexed by Action
  uint64_t Errors = 0;
};

struct FilterMetrics {
  std::array<base::Counter, 6> ByAction;  // indexed by Action
  base::Counter Errors;                   // no usable answer: on_error decided
  base::Counter Skipped;                  // logged-in clients' messages not checked

  // True at most once a minute: whether this failure's reason is logged.
  bool LogThisError(int64_t nowSeconds);

  // Counts a check at nowSeconds in the day's tally and the counters above:
  // its action, or a failure when none.
  void Count(std::optional<Action> action, int64_t nowSeconds);
  // The tally of the day nowSeconds falls in (zeros when nothing was checked).
  DayTally Today(int64_t nowSeconds) const;

 private:
  std::atomic<int64_t> lastLogged_{INT64_MIN / 2};
  mutable std::mutex dayMu_;
  DayTally day_;
};

FilterMetrics& Metrics();

void WriteMetrics(base::MetricsText& out);

}  // namespace postern::spamfilter
