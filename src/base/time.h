// Wall-clock instants as the queue files and logs write them: RFC 3339 with
// nanoseconds, trailing zeros dropped. Time covers year 1 (the zero time that
// marks "never" in metadata files), which a nanosecond time_point cannot.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::base {

using Duration = std::chrono::nanoseconds;

struct Time {
  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;  // 0..999999999

  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since the Unix epoch; only meaningful for years 1678..2262.
  int64_t UnixNanos() const { return unix_seconds * 1000000000 + nanos; }
  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;
};

// "2026-12-15T03:25:25.1234Z": UTC, fraction only as long as needed.
std::string FormatRFC3339Nano(const Time& t);
// The same in the process's local time zone, with its offset ("+01:00").
std::string FormatRFC3339NanoLocal(const Time& t);
// "2026-12-15 03:25:25" style in UTC, for pages that show whole seconds.
std::string FormatRFC3339Seconds(const Time& t);
// "Tue, 15 Dec 2026 03:25:25 +0000": the date of mail headers, in UTC.
std::string FormatRFC5322(const Time& t);
// Parses RFC 3339 ("Z" or a numeric offset, optional fraction) into UTC.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace postern::base
