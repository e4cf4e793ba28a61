// Building the routing tables and turning envelope recipients into a
// delivery plan. Aliases are looked up before mailboxes, expansion is
// depth-first in configured order, each kind of action is de-duplicated on
// its own, and a cycle is only an address re-entered on its own path.
#include "router/router.h"

#include <algorithm>

#include "base/quote.h"
#include "config/address.h"

namespace postern::router {

namespace {

using message::DeliveryAction;

DeliveryAction localAction(const std::string& mailbox) {
  return DeliveryAction{std::string(message::kActionLocalInbox), mailbox, "", false};
}

DeliveryAction targetAction(std::string_view kind, const std::string& target) {
  return DeliveryAction{std::string(kind), "", target, false};
}

}  // namespace

// Working sets of one BuildPlan call.
struct Router::PlanState {
  std::vector<DeliveryAction> actions;
  std::unordered_set<std::string> seenLocal;
  std::unordered_set<std::string> seenForward;
  std::unordered_set<std::string> seenRelay;
};

base::Result<std::shared_ptr<const Router>> Router::New(
    const std::vector<config::DomainYAML>& domains,
    const std::vector<config::MailboxYAML>& mailboxes,
    const std::vector<config::AliasYAML>& aliases) {
  std::shared_ptr<Router> r(new Router());
  for (const auto& d : domains) {
    if (d.LocalDelivery) r->domainSet_.insert(base::ToLower(base::TrimSpace(d.Name)));
  }
  for (const auto& m : mailboxes) {
    auto key = config::NormalizeAddress(m.Address);
    if (!key) return base::Fail(key.error());
    r->mailboxes_.insert_or_assign(std::move(*key), m);
  }
  for (const auto& a : aliases) {
    auto key = config::NormalizeAddress(a.Address);
    if (!key) return base::Fail(key.error());
    std::vector<std::string> dests;
    dests.reserve(a.Destinations.size());
    for (const auto& d : a.Destinations) {
      auto dest = config::NormalizeAddress(d);
      if (!dest) return base::Fail(dest.error());
      dests.push_back(std::move(*dest));
    }
    r->aliases_.insert_or_assign(std::move(*key), std::move(dests));
  }
  return std::shared_ptr<const Router>(std::move(r));
}

bool Router::RecipientKnown(std::string_view addr) const {
  auto key = config::NormalizeAddress(addr);
  if (!key) return false;
  return mailboxes_.contains(*key) || aliases_.contains(*key);
}

bool Router::SenderOwnedBy(std::string_view sender, std::string_view mailbox) const {
  auto start = config::NormalizeAddress(sender);
  if (!start || mailbox.empty()) return false;
  // Breadth-first over the alias graph; each address is visited once, so a
  // cycle or a wide fan-out costs at most the size of the tables.
  std::unordered_set<std::string> seen{*start};
  std::vector<std::string> todo{*start};
  while (!todo.empty()) {
    const std::string addr = std::move(todo.back());
    todo.pop_back();
    if (addr == mailbox) return mailboxes_.contains(addr);
    auto alias = aliases_.find(addr);
    if (alias == aliases_.end()) continue;
    for (const auto& dest : alias->second) {
      if (seen.insert(dest).second) todo.push_back(dest);
    }
  }
  return false;
}

base::Result<message::DeliveryState> Router::BuildPlan(bool relayOpen,
                                                       const std::vector<std::string>& rcpt) const {
  PlanState st;
  std::vector<std::string> stack;
  for (const auto& r : rcpt) {
    auto addr = config::NormalizeAddress(r);
    if (!addr) return base::Fail(addr.error());
    if (relayOpen && !IsLocalDomain(domainOf(*addr))) {
      if (st.seenRelay.insert(*addr).second) {
        st.actions.push_back(targetAction(message::kActionRelaySMTP, *addr));
      }
      continue;
    }
    stack.clear();
    if (auto ok = expand(*addr, stack, st); !ok) return base::Fail(ok.error());
  }
  return message::DeliveryState{std::move(st.actions)};
}

base::Status Router::expand(const std::string& addr, std::vector<std::string>& stack,
                            PlanState& st) const {
  if (std::find(stack.begin(), stack.end(), addr) != stack.end()) {
    return base::Fail("alias expansion cycle at " + base::Quote(addr));
  }
  // The path holds exactly the chain from the recipient down to addr: a
  // diamond (two branches reaching one address) is no cycle.
  stack.push_back(addr);
  struct PopOnExit {
    std::vector<std::string>& s;
    ~PopOnExit() { s.pop_back(); }
  } pop{stack};

  if (auto alias = aliases_.find(addr); alias != aliases_.end()) {
    for (const auto& dest : alias->second) {
      if (auto ok = expand(dest, stack, st); !ok) return ok;
    }
    return {};
  }

  if (auto mb = mailboxes_.find(addr); mb != mailboxes_.end()) {
    const config::MailboxYAML& rec = mb->second;
    // The key is the record's own address normalised.
    const std::string& self = mb->first;
    const bool keepLocal = rec.LocalInbox || (rec.KeepLocalCopy && !rec.ForwardTo.empty());
    if (keepLocal && st.seenLocal.insert(self).second) st.actions.push_back(localAction(self));
    for (const auto& entry : rec.ForwardTo) {
      auto target = config::NormalizeAddress(entry);
      if (!target) return base::Fail(target.error());
      // Forward targets are sent as they are, never expanded further.
      if (st.seenForward.insert(*target).second) {
        st.actions.push_back(targetAction(message::kActionForward, *target));
      }
    }
    return {};
  }

  if (IsLocalDomain(domainOf(addr))) {
    return base::Fail("unknown mailbox or alias target " + base::Quote(addr));
  }
  if (st.seenForward.insert(addr).second) {
    st.actions.push_back(targetAction(message::kActionForward, addr));
  }
  return {};
}

}  // namespace postern::router
