// The CPU cost of the per-user sending limits on one submitted message, as
// reception pays it: the check at MAIL, one per RCPT and the count once
// queued, for a user with a day of history among many users, and the same
// from several threads at once (the counts' one mutex under contention).
// Set beside the intake CPU per message (bench/RESULTS.md, about 2 ms at
// 100 sessions) to see its share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/user_limits.h"
#include "limits/user_limits.h"

namespace {

using postern::limits::UserCounts;

struct World {
  World() : log(postern::base::NewJSONLogger(-1)) {
    rules.Default = {1'000'000, 10'000'000, 100'000'000};
    counts = std::make_unique<UserCounts>("/nonexistent/sending_counts", *log,
                                          [this] { return seconds; });
    // 1000 users, each with a message every few minutes over the last day:
    // the day window of each holds hundreds of buckets.
    for (int m = 0; m < 1440; m += 3) {
      seconds = 1'800'000'000 - (1440 - m) * 60;
      for (int u = 0; u < 1000; ++u) counts->Record(rules, user(u), 2);
    }
    seconds = 1'800'000'000;
  }
  static std::string user(int u) { return "user" + std::to_string(u) + "@example.com"; }

  std::unique_ptr<postern::base::Logger> log;
  postern::config::SendingRules rules;
  std::unique_ptr<UserCounts> counts;
  int64_t seconds = 0;
};

World& world() {
  static World w;
  return w;
}

// range(0): recipients per message.
void BM_OneMessage(benchmark::State& state) {
  World& w = world();
  const auto rcpts = static_cast<std::size_t>(state.range(0));
  int u = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::string user = World::user(u++ % 1000);
    benchmark::DoNotOptimize(w.counts->CheckMail(w.rules, user));
    for (std::size_t r = 0; r < rcpts; ++r) {
      benchmark::DoNotOptimize(w.counts->CheckRcpt(w.rules, user, r));
    }
    w.counts->Record(w.rules, user, rcpts);
  }
}
BENCHMARK(BM_OneMessage)->Arg(1)->Arg(10);
BENCHMARK(BM_OneMessage)->Arg(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
