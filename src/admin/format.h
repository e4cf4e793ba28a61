// Small pure helpers of the console pages: form values read as the pages
// define them (checkboxes, one-address-per-line boxes), the flash texts of
// the query flags, and the time and duration forms shown to the operator.
// No state, no I/O, nothing fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace postern::admin {

// "on" and "1" are checked; anything else, or no value, is not.
bool checkboxOn(std::string_view value);

// One entry per line: split at line feeds, trim each line (carriage returns
// included), drop empty lines, keep the order.
std::vector<std::string> splitLines(std::string_view text);

// Query-component escaping: unreserved characters stay, blanks become "+",
// everything else is percent-encoded.
std::string urlquery(std::string_view text);

std::string joinComma(const std::vector<std::string>& items);

// A byte count for people: "0 B", "812 B", "4.0 KiB", "1.2 MiB", "3.4 GiB"
// (binary units, one decimal from KiB on).
std::string formatBytes(int64_t bytes);

// Whole seconds in UTC ("2025-01-31T23:59:59Z"); "—" for the zero time.
std::string formatCertTime(const base::Time& t);

// "—" for an unset expiry, "expired" when nothing is left, else the time
// left rounded to whole seconds as 719h59m59s / 59m59s / 59s.
std::string formatRemaining(const base::Time& notAfter, base::Duration remaining);

// Flash texts. value is the first value of the flag, trimmed; an empty value
// shows nothing (empty result).
extern const char kSavedDomainsText[];
extern const char kSavedRestartText[];
extern const char kRuntimeAppliedText[];
extern const char kNoRuntimeText[];
std::string domainsFlash(std::string_view msg);
std::string mailboxesFlash(std::string_view msg);  // also the aliases page
std::string dashboardMsg(std::string_view msg);
std::string dashboardWarn(std::string_view warn);

}  // namespace postern::admin
