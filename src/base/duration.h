// Durations written as in the configuration file: "2s", "1m30s", "1.5h",
// "300ms", "10µs", with an optional sign. Parsing never overflows silently.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace postern::base {

// ParseDuration accepts a sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"); "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace postern::base
