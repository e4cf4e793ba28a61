// Per-user sending limits and the switch that stops one mailbox from
// sending: the limits block and the mailbox keys as the file holds them,
// and the compiled rules reception asks at MAIL and RCPT. Absent from the
// file, Config::Sending stays null and reception behaves as without them.
// The compiled rules are immutable and shared like the rest of Config.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace postern::config {

// Counts of one user's mail; each key optional. In limits.per_user an
// absent or zero count is no limit; in a mailbox entry an absent count
// takes limits.per_user's, and zero lifts that limit for the mailbox.
struct UserLimitsYAML {
  std::optional<int64_t> MessagesPerHour;
  std::optional<int64_t> RecipientsPerHour;
  std::optional<int64_t> RecipientsPerDay;

  friend bool operator==(const UserLimitsYAML&, const UserLimitsYAML&) = default;
};

// limits.per_user: the default of every authenticated user.
struct PerUserLimitsYAML {
  UserLimitsYAML Counts;
  // A user who keeps trying far past a limit is suspended outright.
  std::optional<bool> SuspendOnLimit;

  friend bool operator==(const PerUserLimitsYAML&, const PerUserLimitsYAML&) = default;
};

// The optional top-level limits block.
struct LimitsYAML {
  std::optional<PerUserLimitsYAML> PerUser;

  friend bool operator==(const LimitsYAML&, const LimitsYAML&) = default;
};

// The value of a mailbox's sending key that stops it sending.
inline constexpr std::string_view kSendingSuspended = "suspended";

// How far past a limit a user's attempts go before suspend_on_limit stops
// the account: a stolen password keeps hammering; a busy human does not.
inline constexpr int64_t kSuspendFactor = 3;

// One user's effective limits; 0: no limit of that kind.
struct UserLimitValues {
  int64_t MessagesPerHour = 0;
  int64_t RecipientsPerHour = 0;
  int64_t RecipientsPerDay = 0;

  bool Any() const { return MessagesPerHour > 0 || RecipientsPerHour > 0 || RecipientsPerDay > 0; }
  friend bool operator==(const UserLimitValues&, const UserLimitValues&) = default;
};

// The compiled limits block and mailbox keys. Addresses are normalised.
struct SendingRules {
  UserLimitValues Default;
  bool SuspendOnLimit = false;
  // Mailboxes whose entry overrides a count, with their effective limits.
  std::map<std::string, UserLimitValues, std::less<>> PerMailbox;
  // Mailboxes with sending: suspended.
  std::set<std::string, std::less<>> Suspended;

  const UserLimitValues& For(std::string_view user) const {
    const auto it = PerMailbox.find(user);
    return it == PerMailbox.end() ? Default : it->second;
  }
  bool IsSuspended(std::string_view user) const { return Suspended.contains(user); }
};

}  // namespace postern::config
