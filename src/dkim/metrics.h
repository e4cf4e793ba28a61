// Signing's counters for the metrics page: copies signed and signing
// failures, per signing domain, and messages from clients we vouch for that
// stay unsigned because their header block or From: field cannot be read.
// Process-wide and safe from any thread; the per-domain tables take a short
// lock (domains are few, and a copy is signed at most once per send).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/metrics.h"

namespace postern::dkim {

class SigningMetrics {
 public:
  void Signed(std::string_view domain) { add(signed_, domain); }
  void Failed(std::string_view domain) { add(failed_, domain); }
  base::Counter Unparsable;

  // Whether anything was counted since the start.
  bool Any() const;
  // Appends the three families to a metrics page.
  void Write(base::MetricsText& out) const;

 private:
  using Table = std::map<std::string, uint64_t, std::less<>>;
  void add(Table& table, std::string_view domain);
  mutable std::mutex mu_;
  Table signed_;
  Table failed_;
};

SigningMetrics& Metrics();

}  // namespace postern::dkim
