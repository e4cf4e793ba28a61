// The changes the control service makes to a copy of the document: domains,
// mailboxes and aliases added, changed or removed, each with its own checks
// in a fixed order and its own sentinel. Names a change brings in pass
// checkName first, and a new domain (or the domain of a new address)
// checkHostName; names that only look up an entry (deletes, a domain's
// flag) do not, so an entry with any name can still be changed or removed. Everything else (persisting,
// locking) is the frame's in persist.cpp. Errors are values.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "control/internal.h"
#include "control/service.h"

namespace postern::control {

namespace {

std::string domainKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// The normalised form of an entry's address; entries that do not normalise
// match nothing.
std::optional<std::string> normalised(std::string_view address) {
  auto n = config::NormalizeAddress(address);
  if (!n) return std::nullopt;
  return *n;
}

base::Result<std::string> normaliseArgument(std::string_view address) {
  auto n = config::NormalizeAddress(base::TrimSpace(address));
  if (!n) return std::unexpected(base::Error::WithDetail(ErrInvalidAddress, n.error().Message()));
  return *n;
}

template <typename Entry>
bool hasAddress(const std::vector<Entry>& entries, const std::string& address) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return normalised(e.Address) == address; });
}

// The mailbox entry at address, for a change to one of its fields.
base::Result<config::MailboxYAML*> mailboxAt(config::Root& root, std::string_view address) {
  auto target = normaliseArgument(address);
  if (!target) return std::unexpected(target.error());
  const auto found =
      std::find_if(root.Mailboxes.begin(), root.Mailboxes.end(),
                   [&](const config::MailboxYAML& mb) { return normalised(mb.Address) == *target; });
  if (found == root.Mailboxes.end()) {
    return std::unexpected(base::Error::WithDetail(ErrMailboxNotFound, address));
  }
  return &*found;
}

bool hasDelivery(const config::MailboxYAML& mb) { return mb.LocalInbox || !mb.ForwardTo.empty(); }

// "a, b, c" of at most a handful of addresses, and how many more.
std::string listed(const std::vector<std::string>& addresses) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < addresses.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += addresses[i];
  }
  if (addresses.size() > kShown) {
    out += " and " + std::to_string(addresses.size() - kShown) + " more";
  }
  return out;
}

// ErrDomainInUse naming the mailboxes and aliases of the domain, if any.
base::Status domainUnused(const config::Root& root, const std::string& key,
                          const std::string& name) {
  std::vector<std::string> mailboxes, aliases;
  for (const auto& mb : root.Mailboxes) {
    if (auto n = normalised(mb.Address); n && domainOf(*n) == key) mailboxes.push_back(*n);
  }
  for (const auto& al : root.Aliases) {
    if (auto n = normalised(al.Address); n && domainOf(*n) == key) aliases.push_back(*n);
  }
  if (mailboxes.empty() && aliases.empty()) return {};
  std::string detail = name + " has";
  if (!mailboxes.empty()) detail += " mailboxes " + listed(mailboxes);
  if (!mailboxes.empty() && !aliases.empty()) detail += " and";
  if (!aliases.empty()) detail += " aliases " + listed(aliases);
  return std::unexpected(base::Error::WithDetail(ErrDomainInUse, detail));
}

// ErrMailboxInUse naming the aliases that deliver to address, if any.
base::Status mailboxUnused(const config::Root& root, const std::string& address) {
  std::vector<std::string> aliases;
  for (const auto& al : root.Aliases) {
    const bool names = std::any_of(al.Destinations.begin(), al.Destinations.end(),
                                   [&](const std::string& d) { return normalised(d) == address; });
    if (names) aliases.push_back(normalised(al.Address).value_or(al.Address));
  }
  if (aliases.empty()) return {};
  return std::unexpected(base::Error::WithDetail(
      ErrMailboxInUse, address + " is a destination of " + listed(aliases)));
}

// The domain of an address a change brings in must be a host name; an
// address without a usable domain is left to the address checks.
base::Status checkAddressDomain(std::string_view field, std::string_view address) {
  auto n = config::NormalizeAddress(base::TrimSpace(address));
  if (!n) return {};
  const std::string domain = domainOf(*n);
  if (domain.empty()) return {};
  return checkHostName(field, domain);
}

// The names a mailbox change brings in, as they will be stored.
base::Status checkMailboxNames(const config::MailboxYAML& mb) {
  if (auto st = checkName("mailbox address", mb.Address, kMaxAddress); !st) return st;
  if (auto st = checkAddressDomain("mailbox domain", mb.Address); !st) return st;
  for (const std::string& to : mb.ForwardTo) {
    if (auto st = checkName("forward address", to, kMaxAddress); !st) return st;
  }
  return {};
}

}  // namespace

std::string domainOf(std::string_view address) {
  // Exactly one "@": "a@b@c" has no domain here, although the address
  // normaliser lets it through.
  const size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return {};
  }
  return domainKey(address.substr(at + 1));
}

base::Status domainKnown(const config::Root& root, const std::string& address) {
  const std::string domain = domainOf(address);
  if (domain.empty()) return std::unexpected(base::Error::WithDetail(ErrInvalidAddress, address));
  std::set<std::string> listed;
  for (const auto& d : root.Domains) {
    if (std::string key = domainKey(d.Name); !key.empty()) listed.insert(std::move(key));
  }
  if (listed.contains(domain)) return {};
  return std::unexpected(
      base::Error::WithDetail(ErrUnknownDomain, base::Quote(domain) + " for address " + address));
}

base::Status Service::AddDomain(std::string_view name, bool localDelivery) {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(ErrEmptyDomainName);
  if (auto st = checkName("domain name", trimmed, kMaxDomainName); !st) return st;
  if (auto st = checkHostName("domain name", trimmed); !st) return st;
  return mutate([&](config::Root& root) -> base::Status {
    const std::string key = base::ToLower(trimmed);
    for (const auto& d : root.Domains) {
      if (domainKey(d.Name) == key) {
        return std::unexpected(base::Error::WithDetail(ErrDuplicateDomain, trimmed));
      }
    }
    root.Domains.push_back(config::DomainYAML{trimmed, localDelivery});
    return {};
  });
}

base::Status Service::UpdateDomain(std::string_view name, bool localDelivery) {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(ErrEmptyDomainName);
  if (auto st = checkName("domain name", trimmed, kMaxDomainName); !st) return st;
  return mutate([&](config::Root& root) -> base::Status {
    const std::string key = base::ToLower(trimmed);
    for (auto& d : root.Domains) {
      if (domainKey(d.Name) == key) {
        d.LocalDelivery = localDelivery;  // the name stays as stored
        return {};
      }
    }
    return std::unexpected(base::Error::WithDetail(ErrDomainNotFound, trimmed));
  });
}

// Mailboxes and aliases of the domain stay: while any remain, the trial
// compile refuses the change, so nothing is orphaned silently.
base::Status Service::DeleteDomain(std::string_view name, InUse inUse) {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(ErrEmptyDomainName);
  return mutate([&](config::Root& root) -> base::Status {
    const std::string key = base::ToLower(trimmed);
    const bool present =
        std::any_of(root.Domains.begin(), root.Domains.end(),
                    [&](const config::DomainYAML& d) { return domainKey(d.Name) == key; });
    if (present && inUse == InUse::Refuse) {
      if (auto st = domainUnused(root, key, trimmed); !st) return st;
    }
    const auto removed = std::erase_if(
        root.Domains, [&](const config::DomainYAML& d) { return domainKey(d.Name) == key; });
    if (removed == 0) return std::unexpected(base::Error::WithDetail(ErrDomainNotFound, trimmed));
    return {};
  });
}

base::Status Service::AddMailbox(const config::MailboxYAML& mailbox) {
  if (auto st = checkMailboxNames(mailbox); !st) return st;
  return mutate([&](config::Root& root) -> base::Status {
    auto address = normaliseArgument(mailbox.Address);
    if (!address) return std::unexpected(address.error());
    if (!hasDelivery(mailbox)) return base::Fail(ErrMailboxNoDelivery);
    if (hasAddress(root.Mailboxes, *address)) {
      return std::unexpected(base::Error::WithDetail(ErrDuplicateMailbox, *address));
    }
    if (hasAddress(root.Aliases, *address)) {
      return std::unexpected(base::Error::WithDetail(ErrAliasMailboxConflict, *address));
    }
    if (auto st = domainKnown(root, *address); !st) return st;
    root.Mailboxes.push_back(mailbox);  // as the caller wrote it
    return {};
  });
}

// Aliases naming the old address are left alone; one left pointing nowhere
// makes the trial compile refuse the change.
base::Status Service::UpdateMailbox(std::string_view currentAddress,
                                    const config::MailboxYAML& mailbox) {
  if (auto st = checkMailboxNames(mailbox); !st) return st;
  return mutate([&](config::Root& root) -> base::Status {
    auto current = normaliseArgument(currentAddress);
    if (!current) return std::unexpected(current.error());
    auto next = normaliseArgument(mailbox.Address);
    if (!next) return std::unexpected(next.error());
    if (!hasDelivery(mailbox)) return base::Fail(ErrMailboxNoDelivery);
    const auto found =
        std::find_if(root.Mailboxes.begin(), root.Mailboxes.end(),
                     [&](const config::MailboxYAML& mb) { return normalised(mb.Address) == *current; });
    if (found == root.Mailboxes.end()) {
      return std::unexpected(base::Error::WithDetail(ErrMailboxNotFound, currentAddress));
    }
    if (*next != *current) {
      // An entry with the new address cannot be one with the current address.
      if (hasAddress(root.Mailboxes, *next)) {
        return std::unexpected(base::Error::WithDetail(ErrDuplicateMailbox, *next));
      }
      if (hasAddress(root.Aliases, *next)) {
        return std::unexpected(base::Error::WithDetail(ErrAliasMailboxConflict, *next));
      }
    }
    if (auto st = domainKnown(root, *next); !st) return st;
    // An edit that says nothing of the password keeps it: the console's
    // and the API's mailbox forms do not carry the hash.
    config::MailboxYAML kept = std::move(*found);
    *found = mailbox;
    if (found->PasswordHash.empty()) found->PasswordHash = std::move(kept.PasswordHash);
    // Nor do they carry the sending switch or the mailbox's own limits.
    found->Sending = std::move(kept.Sending);
    found->Limits = kept.Limits;
    // Nor the quota, which lives in the file alone.
    if (found->Quota.empty()) found->Quota = std::move(kept.Quota);
    return {};
  });
}

base::Status Service::SetMailboxPassword(std::string_view address, std::string_view hash) {
  return mutate([&](config::Root& root) -> base::Status {
    auto found = mailboxAt(root, address);
    if (!found) return std::unexpected(found.error());
    (*found)->PasswordHash.assign(hash);
    return {};
  });
}

base::Status Service::SetMailboxSending(std::string_view address, bool suspended) {
  return mutate([&](config::Root& root) -> base::Status {
    auto found = mailboxAt(root, address);
    if (!found) return std::unexpected(found.error());
    // Letting a mailbox send again removes the key: the entry reads as it
    // did before it was ever stopped.
    (*found)->Sending = suspended ? std::string(config::kSendingSuspended) : std::string();
    return {};
  });
}

base::Status Service::DeleteMailbox(std::string_view address, InUse inUse) {
  return mutate([&](config::Root& root) -> base::Status {
    auto target = normaliseArgument(address);
    if (!target) return std::unexpected(target.error());
    if (inUse == InUse::Refuse && hasAddress(root.Mailboxes, *target)) {
      if (auto st = mailboxUnused(root, *target); !st) return st;
    }
    const auto removed = std::erase_if(root.Mailboxes, [&](const config::MailboxYAML& mb) {
      return normalised(mb.Address) == *target;
    });
    if (removed == 0) return std::unexpected(base::Error::WithDetail(ErrMailboxNotFound, address));
    return {};
  });
}

// The destinations are judged by the trial compile alone.
base::Status Service::AddAlias(const config::AliasYAML& alias) {
  if (auto st = checkName("alias address", alias.Address, kMaxAddress); !st) return st;
  if (auto st = checkAddressDomain("alias domain", alias.Address); !st) return st;
  for (const std::string& to : alias.Destinations) {
    if (auto st = checkName("alias destination", to, kMaxAddress); !st) return st;
  }
  return mutate([&](config::Root& root) -> base::Status {
    auto address = normaliseArgument(alias.Address);
    if (!address) return std::unexpected(address.error());
    if (alias.Destinations.empty()) return base::Fail(ErrAliasNoDestinations);
    if (hasAddress(root.Aliases, *address)) {
      return std::unexpected(base::Error::WithDetail(ErrDuplicateAlias, *address));
    }
    if (hasAddress(root.Mailboxes, *address)) {
      return std::unexpected(base::Error::WithDetail(ErrAliasMailboxConflict, *address));
    }
    if (auto st = domainKnown(root, *address); !st) return st;
    root.Aliases.push_back(alias);
    return {};
  });
}

base::Status Service::UpdateAlias(std::string_view address,
                                  const std::vector<std::string>& destinations) {
  for (const std::string& to : destinations) {
    if (auto st = checkName("alias destination", to, kMaxAddress); !st) return st;
  }
  return mutate([&](config::Root& root) -> base::Status {
    auto target = normaliseArgument(address);
    if (!target) return std::unexpected(target.error());
    if (destinations.empty()) return base::Fail(ErrAliasNoDestinations);
    const auto found = std::find_if(
        root.Aliases.begin(), root.Aliases.end(),
        [&](const config::AliasYAML& al) { return normalised(al.Address) == *target; });
    if (found == root.Aliases.end()) {
      return std::unexpected(base::Error::WithDetail(ErrAliasNotFound, address));
    }
    found->Destinations = destinations;
    return {};
  });
}

base::Status Service::DeleteAlias(std::string_view address) {
  return mutate([&](config::Root& root) -> base::Status {
    auto target = normaliseArgument(address);
    if (!target) return std::unexpected(target.error());
    const auto removed = std::erase_if(root.Aliases, [&](const config::AliasYAML& al) {
      return normalised(al.Address) == *target;
    });
    if (removed == 0) return std::unexpected(base::Error::WithDetail(ErrAliasNotFound, address));
    return {};
  });
}

}  // namespace postern::control
