// Counters, gauges and histograms for the metrics page, and the Prometheus
// text format they are read out in. Updating is one relaxed atomic
// operation, safe from any thread and never blocking; reading gives a
// value that may lag a concurrent update by that one event. Nothing fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postern::base {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending); the
// last, +Inf, is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<double> Bounds;
    std::vector<uint64_t> Cumulative;  // one per bound, then +Inf
    double Sum = 0;
    uint64_t Count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Builds a page in the Prometheus text format (version 0.0.4): each family
// with its HELP and TYPE lines, then its samples.
class MetricsText {
 public:
  // type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket, _sum and _count samples of a histogram family.
  void HistogramSamples(std::string_view name, const Labels& labels,
                        const Histogram::Snapshot& h);
  std::string Take() { return std::move(out_); }

 private:
  void sample(std::string_view name, const Labels& labels, std::string_view value);
  std::string out_;
};

// A number as the text format writes it: shortest round-trip form, "+Inf".
std::string FormatMetricValue(double value);

}  // namespace postern::base
