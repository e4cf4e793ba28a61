// The metrics primitives and their text format; see metrics.h. Label values
// are escaped as the format asks (backslash, double quote, line feed).
#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace postern::base {

// Records observations without locks and writes metrics out as Prometheus text. Observe adds to
// exactly one bucket; Read turns the buckets into running totals in a Snapshot, which
// HistogramSamples writes line by line. The Sample overloads turn their number into text and share
// sample for the name, labels and escaping. Output gathers in out_ until Take, so Family has to be
// called before the samples it announces.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  // Observe's binary search needs ascending bounds. Sorting here is still in time, as the buckets
  // are all zero and not yet tied to a bound.
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(double value) {
  // Finds the first bound not below value, so a value equal to a bound counts under it: with
  // bounds 1 and 5, 5 goes to bucket 1 and 6 to bucket 2, the +Inf one.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[static_cast<size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.Bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 0, 3 become 2, 2, 5.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.Cumulative.push_back(running);
  }
  // The buckets are the truth the count must agree with; a sum read a
  // moment later may include an observation more.
  s.Count = running;
  s.Sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string FormatMetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void MetricsText::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::Sample(std::string_view name, const Labels& labels, double value) {
  sample(name, labels, FormatMetricValue(value));
}

void MetricsText::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  // Integers skip the double path, which would round above 2^53 and writes 1000000 as 1e+06.
  sample(name, labels, std::to_string(value));
}

void MetricsText::Sample(std::string_view name, const Labels& labels, int64_t value) {
  sample(name, labels, std::to_string(value));
}

void MetricsText::HistogramSamples(std::string_view name, const Labels& labels,
                                   const Histogram::Snapshot& h) {
  const std::string base(name);
  for (size_t i = 0; i < h.Cumulative.size(); ++i) {
    Labels with = labels;
    // Cumulative has one entry more than Bounds; that last one is labelled +Inf.
    with.emplace_back("le", i < h.Bounds.size() ? FormatMetricValue(h.Bounds[i]) : "+Inf");
    Sample(base + "_bucket", with, h.Cumulative[i]);
  }
  Sample(base + "_sum", labels, h.Sum);
  Sample(base + "_count", labels, h.Count);
}

void MetricsText::sample(std::string_view name, const Labels& labels, std::string_view value) {
  out_.append(name);
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_.append(labels[i].first).append("=\"");
      for (const char c : labels[i].second) {
        if (c == '\\') {
          out_ += "\\\\";
        } else if (c == '"') {
          out_ += "\\\"";
        } else if (c == '\n') {
          out_ += "\\n";
        } else {
          out_ += c;
        }
      }
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_.append(value);
  out_ += '\n';
}

}  // namespace postern::base
