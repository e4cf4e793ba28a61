// The filter's metrics and their names on the metrics page; see metrics.h.
#include "spamfilter/metrics.h"

#include <string>

namespace postern::spamfilter {

// Keeps process-wide totals of filter checks beside a tally of one day, and limits how often
// failures are logged. Count feeds both sets; WriteMetrics reads only the atomic totals, Today
// only the tally under dayMu_. Here one caller per interval wins by swapping in its time.
bool FilterMetrics::LogThisError(int64_t nowSeconds) {
  int64_t last = lastLogged_.load(std::memory_order_relaxed);
  while (nowSeconds - last >= 60) {
    // A failed exchange reloads last, so a thread that lost the race tests the new time and gets
    // false.
    if (lastLogged_.compare_exchange_weak(last, nowSeconds, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {
constexpr int64_t kDay = 86400;
// Rounds down before the epoch too: -1 gives day -1, where plain division would give 0.
int64_t dayOf(int64_t seconds) { return seconds >= 0 ? seconds / kDay : (seconds + 1) / kDay - 1; }
}  // namespace

void FilterMetrics::Count(std::optional<Action> action, int64_t nowSeconds) {
  if (action) {
    ByAction[static_cast<std::size_t>(*action)].Add();
  } else {
    Errors.Add();
  }
  std::lock_guard lock(dayMu_);
  // The first check of a different day, even an earlier one, drops the old tally.
  if (day_.Day != dayOf(nowSeconds)) day_ = DayTally{dayOf(nowSeconds), {}, 0};
  if (action) {
    ++day_.ByAction[static_cast<std::size_t>(*action)];
  } else {
    ++day_.Errors;
  }
}

DayTally FilterMetrics::Today(int64_t nowSeconds) const {
  std::lock_guard lock(dayMu_);
  if (day_.Day == dayOf(nowSeconds)) return day_;
  // The stale tally stays stored; only Count replaces it.
  return DayTally{dayOf(nowSeconds), {}, 0};
}

FilterMetrics& Metrics() {
  static FilterMetrics metrics;
  return metrics;
}

void WriteMetrics(base::MetricsText& out) {
  FilterMetrics& m = Metrics();
  out.Family("postern_spam_checks_total", "Messages checked by the spam filter, by its action.",
             "counter");
  for (std::size_t i = 0; i < m.ByAction.size(); ++i) {
    out.Sample("postern_spam_checks_total",
               {{"action", std::string(ActionName(static_cast<Action>(i)))}},
               m.ByAction[i].Value());
  }
  out.Family("postern_spam_check_errors_total",
             "Spam checks without a usable answer (settled by on_error).", "counter");
  out.Sample("postern_spam_check_errors_total", {}, m.Errors.Value());
  out.Family("postern_spam_checks_skipped_total",
             "Messages from logged-in clients not checked (skip_authenticated).", "counter");
  out.Sample("postern_spam_checks_skipped_total", {}, m.Skipped.Value());
}

}  // namespace postern::spamfilter
