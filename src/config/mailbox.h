// The routing lists of the configuration: hosted domains, mailboxes and
// aliases, as written in the file. The router and the control service work
// on these; they hold no compiled state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/dkim.h"
#include "config/user_limits.h"

namespace postern::config {

struct DomainYAML {
  std::string Name;
  bool LocalDelivery = false;
  // Optional; written back only when the domain has keys (one key as a
  // mapping, several as a list).
  std::vector<DKIMKeyYAML> DKIM{};
};

struct MailboxYAML {
  std::string Address;
  bool LocalInbox = false;
  std::vector<std::string> ForwardTo;
  bool KeepLocalCopy = false;
  // bcrypt hash of the mailbox's submission password; empty: none (the
  // mailbox cannot authenticate). Written back only when set.
  std::string PasswordHash{};
  // "suspended": its submissions are refused; empty: it sends as usual.
  std::string Sending{};
  // The storage the IMAP server lets the mailbox use (config/quota.h);
  // empty: none. Written back only when set.
  std::string Quota{};
  // Its own sending limits over limits.per_user; written back only when set.
  std::optional<UserLimitsYAML> Limits{};
};

struct AliasYAML {
  std::string Address;
  std::vector<std::string> Destinations;
};

}  // namespace postern::config
