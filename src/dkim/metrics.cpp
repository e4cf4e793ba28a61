// Signing's metrics and their names on the metrics page; see metrics.h.
#include "dkim/metrics.h"

namespace postern::dkim {

SigningMetrics& Metrics() {
  static SigningMetrics metrics;
  return metrics;
}

void SigningMetrics::add(Table& table, std::string_view domain) {
  std::lock_guard lock(mu_);
  auto it = table.find(domain);
  if (it == table.end()) it = table.emplace(std::string(domain), 0).first;
  ++it->second;
}

bool SigningMetrics::Any() const {
  std::lock_guard lock(mu_);
  return !signed_.empty() || !failed_.empty() || Unparsable.Value() > 0;
}

void SigningMetrics::Write(base::MetricsText& out) const {
  std::lock_guard lock(mu_);
  out.Family("postern_dkim_signed_total",
             "Copies that left for another server signed with DKIM, by signing domain.",
             "counter");
  for (const auto& [domain, n] : signed_) {
    out.Sample("postern_dkim_signed_total", {{"domain", domain}}, n);
  }
  out.Family("postern_dkim_sign_failures_total",
             "Copies that were to be signed but left unsigned (key or signing failure), by "
             "signing domain.",
             "counter");
  for (const auto& [domain, n] : failed_) {
    out.Sample("postern_dkim_sign_failures_total", {{"domain", domain}}, n);
  }
  out.Family("postern_dkim_unparsable_total",
             "Messages from clients we vouch for left unsigned: their header block or From: "
             "field could not be read.",
             "counter");
  out.Sample("postern_dkim_unparsable_total", {}, Unparsable.Value());
}

}  // namespace postern::dkim
