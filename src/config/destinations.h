// The optional destinations block: how hard we may push each receiving
// side (connections at once, a pause between deliveries, recipients per
// transaction, how often a destination that is down is probed), whether a
// message's copies for one destination share one transaction, and
// deliveries shared fairly between destinations. Absent: none of it, and
// delivery goes exactly as without the block. Plain data; thread-safe to
// share once compiled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace postern::config {

// One set of limits as written: the defaults, or one receiver's entry.
// A key not given takes the defaults' value (for the defaults: the built-in one).
struct DestinationLimitsYAML {
  std::string Name;                 // receivers only: what its state and log lines are keyed by
  std::vector<std::string> Domains;  // receivers only: recipient domains (and their subdomains)
  std::vector<std::string> MX;       // receivers only: suffixes of the first exchanger's name
  std::optional<int64_t> Concurrency;
  std::string MinDelay;  // a duration ("2s")
  std::optional<int64_t> RecipientsPerTransaction;
  std::string ProbeInterval;  // a duration; empty: the retry policy's first delay
  std::string Recovery;       // a duration: how often the connection limit may grow back by one
};

struct DestinationsYAML {
  std::optional<bool> GroupRecipients;
  std::optional<DestinationLimitsYAML> Defaults;
  std::vector<DestinationLimitsYAML> Receivers;
};

// Built-in values: the connection limit many MTAs ship with, the
// recipient count RFC 5321 says every server must take.
inline constexpr int64_t kDefaultDestinationConcurrency = 20;
inline constexpr int64_t kDefaultRecipientsPerTransaction = 100;
inline constexpr base::Duration kDefaultDestinationRecovery = std::chrono::seconds(60);

struct DestinationLimits {
  int64_t Concurrency = kDefaultDestinationConcurrency;
  base::Duration MinDelay{0};
  int64_t RecipientsPerTransaction = kDefaultRecipientsPerTransaction;
  base::Duration ProbeInterval{0};  // zero: the retry policy's first delay
  base::Duration Recovery = kDefaultDestinationRecovery;
};

struct DestinationRule {
  std::string Name;
  std::vector<std::string> Domains;  // lower case
  std::vector<std::string> MX;       // lower case
  DestinationLimits Limits;
};

// The compiled block.
struct DestinationSettings {
  bool GroupRecipients = false;
  DestinationLimits Defaults;
  std::vector<DestinationRule> Rules;
  // Some rule matches on the exchanger's name, so the domain's MX must be
  // known before its state can be found.
  bool NeedsMX() const {
    for (const auto& r : Rules) {
      if (!r.MX.empty()) return true;
    }
    return false;
  }
};

}  // namespace postern::config
