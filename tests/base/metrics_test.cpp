// The metrics primitives and their text form: histogram buckets are
// cumulative with +Inf last, label values are escaped, numbers keep their
// precision. The page as a whole is parsed by a Prometheus parser in the
// end-to-end scenario.
#include <gtest/gtest.h>

#include <string>

#include "base/metrics.h"

namespace postern::base {
namespace {

TEST(Metrics, HistogramBucketsAreCumulativeWithInfinityLast) {
  Histogram h({1, 10, 0.5});  // sorted on construction
  for (const double v : {0.2, 0.5, 0.7, 3.0, 10.0, 11.0, 1e9}) h.Observe(v);
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.Bounds, (std::vector<double>{0.5, 1, 10}));
  // le is inclusive: 0.5 falls in the 0.5 bucket, 10 in the 10 bucket.
  EXPECT_EQ(s.Cumulative, (std::vector<uint64_t>{2, 3, 5, 7}));
  EXPECT_EQ(s.Count, 7u);
  EXPECT_DOUBLE_EQ(s.Sum, 0.2 + 0.5 + 0.7 + 3.0 + 10.0 + 11.0 + 1e9);
}

TEST(Metrics, TextFormatFamiliesSamplesAndEscapes) {
  MetricsText out;
  out.Family("x_total", "Things.", "counter");
  out.Sample("x_total", {{"kind", "a\"b\\c\nd"}, {"result", "ok"}}, uint64_t{3});
  out.Sample("x_total", {}, int64_t{-2});
  Histogram h({0.25});
  h.Observe(0.1);
  out.Family("lat_seconds", "Latency.", "histogram");
  out.HistogramSamples("lat_seconds", {}, h.Read());
  EXPECT_EQ(out.Take(),
            "# HELP x_total Things.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\\\"b\\\\c\\nd\",result=\"ok\"} 3\n"
            "x_total -2\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.25\"} 1\n"
            "lat_seconds_bucket{le=\"+Inf\"} 1\n"
            "lat_seconds_sum 0.1\n"
            "lat_seconds_count 1\n");
  EXPECT_EQ(FormatMetricValue(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(FormatMetricValue(-12.5), "-12.5");
}

}  // namespace
}  // namespace postern::base
