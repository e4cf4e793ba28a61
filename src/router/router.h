// Routing tables and delivery plans. A Router is built once from the
// configuration's domains, mailboxes and aliases and never changed, so any
// number of threads may query it at once; a reload builds a new one. Every
// failure is an error value whose text is shown to operators and clients.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "config/mailbox.h"
#include "message/meta.h"

namespace postern::router {

class Router {
 public:
  // Fails with the normalisation error of the first configured mailbox or
  // alias address, or alias destination, that does not normalise.
  static base::Result<std::shared_ptr<const Router>> New(
      const std::vector<config::DomainYAML>& domains,
      const std::vector<config::MailboxYAML>& mailboxes,
      const std::vector<config::AliasYAML>& aliases);

  // A domain listed with local_delivery true; trimmed and case-blind.
  bool IsLocalDomain(std::string_view domain) const;

  // A configured mailbox or alias address, whatever its domain.
  bool RecipientKnown(std::string_view addr) const;

  // True when sender (as the client wrote it) is the mailbox (normalised)
  // itself, or an alias whose expansion reaches that mailbox: the addresses
  // an authenticated mailbox may send as.
  bool SenderOwnedBy(std::string_view sender, std::string_view mailbox) const;

  // The actions for a message with these envelope recipients, in order,
  // de-duplicated per kind. Actions is always a list (maybe empty). Fails with
  // the normalisation error, "alias expansion cycle at %q" or
  // "unknown mailbox or alias target %q"; then no plan at all.
  base::Result<message::DeliveryState> BuildPlan(bool relayOpen,
                                                 const std::vector<std::string>& rcpt) const;

 private:
  Router() = default;

  struct PlanState;
  // Expands one normalised address depth-first into st; stack is the path of
  // addresses from the recipient down to addr.
  base::Status expand(const std::string& addr, std::vector<std::string>& stack,
                      PlanState& st) const;

  std::unordered_set<std::string> domainSet_;
  std::unordered_map<std::string, config::MailboxYAML> mailboxes_;
  std::unordered_map<std::string, std::vector<std::string>> aliases_;
};

// The lower-cased text after the last "@"; empty when there is none.
std::string domainOf(std::string_view addr);

}  // namespace postern::router
