// The content filter's counters for the metrics page and the log line of
// a failed check: messages checked by the filter's action, checks that
// failed, and a gate that lets the failure's reason be logged once a
// minute at most. Process-wide; relaxed atomics, safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/metrics.h"
#include "spamfilter/verdict.h"

namespace postern::spamfilter {

struct FilterMetrics {
  std::array<base::Counter, 6> ByAction;  // indexed by Action
  base::Counter Errors;                   // no usable answer: on_error decided
  base::Counter Skipped;                  // logged-in clients' messages not checked

  // True at most once a minute: whether this failure's reason is logged.
  bool LogThisError(int64_t nowSeconds);

 private:
  std::atomic<int64_t> lastLogged_{INT64_MIN / 2};
};

FilterMetrics& Metrics();

void WriteMetrics(base::MetricsText& out);

}  // namespace postern::spamfilter
