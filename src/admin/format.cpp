// Page helpers. The flash texts are part of the operator interface.
#include "admin/format.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "base/quote.h"
#include "web/form.h"

namespace postern::admin {

const char kSavedDomainsText[] =
    "Configuration saved to disk. Use Apply config on the dashboard (or restart) to reload the "
    "mail engine.";
const char kSavedRestartText[] = "Configuration saved to disk. Restart the server to apply.";
const char kRuntimeAppliedText[] =
    "Engine reloaded from disk: routing, outbound, and TLS (for new SMTP sessions) now match the "
    "config file.";
const char kNoRuntimeText[] =
    "No runtime manager is bound; cannot apply config (this should not happen in normal server "
    "runs).";

bool checkboxOn(std::string_view value) { return value == "on" || value == "1"; }

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::string urlquery(std::string_view text) { return web::QueryEscape(text); }

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string formatCertTime(const base::Time& t) {
  if (t.IsZero()) return "—";
  base::Time whole = t;
  whole.nanos = 0;
  return base::FormatRFC3339Nano(whole);
}

std::string formatRemaining(const base::Time& notAfter, base::Duration remaining) {
  if (notAfter.IsZero()) return "—";
  if (remaining.count() <= 0) return "expired";
  // Round half up to whole seconds, as the page shows no fractions.
  const int64_t secs = (remaining.count() + 500000000) / 1000000000;
  const int64_t h = secs / 3600;
  const int64_t m = (secs / 60) % 60;
  const int64_t s = secs % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::string domainsFlash(std::string_view msg) {
  return base::TrimSpace(msg).empty() ? std::string() : kSavedDomainsText;
}

std::string mailboxesFlash(std::string_view msg) {
  return base::TrimSpace(msg).empty() ? std::string() : kSavedRestartText;
}

std::string dashboardMsg(std::string_view msg) {
  const std::string_view v = base::TrimSpace(msg);
  if (v == "runtime-applied") return kRuntimeAppliedText;
  return std::string(v);
}

std::string dashboardWarn(std::string_view warn) {
  const std::string_view v = base::TrimSpace(warn);
  if (v == "no-runtime") return kNoRuntimeText;
  return std::string(v);
}

}  // namespace postern::admin
