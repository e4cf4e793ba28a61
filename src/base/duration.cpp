// Duration parsing with exact integer arithmetic; see duration.h.
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace postern::base {

namespace {

Error invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

// Leading decimal digits as an unsigned 64-bit value; overflow flagged.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (UINT64_C(1) << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (UINT64_C(1) << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits: value and scale (10^digits), digits beyond precision dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (UINT64_C(1) << 63) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (UINT64_C(1) << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(invalid(orig));
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!leadingInt(s, v)) return std::unexpected(invalid(orig));
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t b = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != b;
    }
    if (!pre && !post) return std::unexpected(invalid(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::unexpected(Error("time: missing unit in duration " + Quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = UINT64_C(60) * 1000000000;
    else if (u == "h") unit = UINT64_C(3600) * 1000000000;
    else
      return std::unexpected(
          Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    if (v > (UINT64_C(1) << 63) / unit) return std::unexpected(invalid(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (UINT64_C(1) << 63)) return std::unexpected(invalid(orig));
    }
    d += v;
    if (d > (UINT64_C(1) << 63)) return std::unexpected(invalid(orig));
  }
  if (neg) return Duration(-static_cast<int64_t>(d - 1) - 1);
  if (d > (UINT64_C(1) << 63) - 1) return std::unexpected(invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace postern::base
