// Validation of a configuration document: a fixed sequence of rules checked
// in order, stopping at the first broken one with a text that names it.
// Read-only: it looks at the document, the MAILADMIN_* environment and the
// existence of the TLS files, and changes nothing. Errors are values.
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/destinations_keys.h"
#include "config/internal.h"
#include "config/quota.h"
#include "config/limits_keys.h"

namespace postern::config {

namespace {

// An alias chain longer than this many addresses on the path fails.
constexpr size_t kMaxAliasPath = 64;

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string normalizedOrEmpty(std::string_view addr) {
  auto n = NormalizeAddress(addr);
  return n ? *n : std::string();
}

// Every alias's normalised address and its normalised destinations, built
// once per validation: the chain walk looks each address up, and a scan of
// the list per look-up made ten thousand aliases cost minutes. Duplicates
// are refused before the walk, so the first entry of an address is its only.
// (A destination that does not normalise is kept as an empty text, which
// is no alias.)
using AliasIndex = std::unordered_map<std::string, std::vector<std::string>>;

AliasIndex indexAliases(const Root& root) {
  AliasIndex index;
  index.reserve(root.Aliases.size());
  for (const auto& al : root.Aliases) {
    const std::string addr = normalizedOrEmpty(al.Address);
    if (index.contains(addr)) continue;
    std::vector<std::string> dests;
    dests.reserve(al.Destinations.size());
    for (const auto& dest : al.Destinations) dests.push_back(normalizedOrEmpty(dest));
    index.emplace(addr, std::move(dests));
  }
  return index;
}

// verified remembers, for an alias whose chains all passed, the longest path
// it was walked with: a later visit with a path no longer than that cannot
// fail (a loop through the path would be a loop inside its own chains). It
// changes no result, but keeps a ladder of aliases that share destinations
// from costing an exponential walk.
using Verified = std::unordered_map<std::string, size_t>;

base::Status walkAlias(const AliasIndex& aliases, const std::string& addr,
                       const std::vector<std::string>& path, Verified& verified) {
  for (const auto& seen : path) {
    if (seen == addr) return base::Fail("alias loop involving " + base::Quote(addr));
  }
  if (path.size() > kMaxAliasPath) {
    return base::Fail("alias chain too long (current " + base::Quote(addr) + ")");
  }
  if (auto it = verified.find(addr); it != verified.end() && path.size() <= it->second) return {};
  std::vector<std::string> next = path;
  next.push_back(addr);
  const auto found = aliases.find(addr);
  if (found == aliases.end()) return {};
  for (const auto& dest : found->second) {
    if (!aliases.contains(dest)) continue;
    if (auto st = walkAlias(aliases, dest, next, verified); !st) return st;
  }
  verified[addr] = path.size();
  return {};
}

base::Status detectAliasLoop(const AliasIndex& aliases, const std::string& start,
                             Verified& verified) {
  return walkAlias(aliases, start, {}, verified);
}

// The file named by path exists and can be reached (the value as written).
base::Status lookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::FromErrno("stat", path, errno));
  }
  return {};
}

base::Status validateTLS(const Root& root) {
  const TLSYAML& tls = root.TLS;
  if (tls.AutoTLS) {
    return base::Fail("tls.auto_tls is deprecated; use tls.mode: " + base::Quote("letsencrypt") +
                      " and ACME settings instead");
  }
  std::string mode = base::ToLower(base::TrimSpace(tls.Mode));
  if (mode.empty()) mode = "file";
  if (mode == "file") {
    if (base::TrimSpace(tls.CertFile).empty() || base::TrimSpace(tls.KeyFile).empty()) {
      return base::Fail("tls.enabled with mode file requires cert_file and key_file");
    }
    if (auto st = lookUp(tls.CertFile); !st) return base::FailWrap("tls.cert_file: ", st.error());
    if (auto st = lookUp(tls.KeyFile); !st) return base::FailWrap("tls.key_file: ", st.error());
    return {};
  }
  if (mode == "letsencrypt") {
    if (base::TrimSpace(tls.Email).empty()) {
      return base::Fail("tls.email is required when tls.mode is letsencrypt");
    }
    if (tls.Domains.empty()) return base::Fail("tls.domains is required when tls.mode is letsencrypt");
    if (base::TrimSpace(tls.CertStore).empty()) {
      return base::Fail("tls.cert_store is required when tls.mode is letsencrypt");
    }
    std::string challenge = base::ToLower(base::TrimSpace(tls.Challenge));
    if (challenge.empty()) challenge = "http-01";
    if (challenge == "dns-01") {
      return base::Fail(
          "tls.challenge dns-01 is not implemented yet; use http-01 or external DNS automation");
    }
    if (challenge != "http-01") return base::Fail("tls.challenge: unsupported " + base::Quote(tls.Challenge));
    if (base::TrimSpace(tls.ACMEHTTPListen).empty()) {
      return base::Fail(
          "tls.acme_http_listen is required for http-01 (public TCP 80), e.g. 0.0.0.0:80");
    }
    return {};
  }
  return base::Fail("tls.mode: unknown " + base::Quote(tls.Mode) + " (use " + base::Quote("file") +
                    " or " + base::Quote("letsencrypt") + ")");
}

}  // namespace

std::string envTrimmed(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::string() : trimmed(value);
}

bool isEffectiveDev(const Root& root) { return root.Server.DevMode || root.DevMode.Enabled; }

bool adminEnabled(const Root& root) {
  return root.Admin.Enabled || base::EqualFold(envTrimmed("MAILADMIN_ENABLED"), "true");
}

std::string domainOf(std::string_view addr) {
  const size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ToLower(addr.substr(at + 1));
}

base::Status validateAdmin(const Root& root) {
  if (!adminEnabled(root)) return {};
  const AdminYAML& admin = root.Admin;
  if (envTrimmed("MAILADMIN_USERNAME").empty() && base::TrimSpace(admin.Username).empty()) {
    return base::Fail("admin: username is required when admin UI is enabled");
  }
  if (base::TrimSpace(admin.PasswordHash).empty() && envTrimmed("MAILADMIN_PASSWORD").empty()) {
    return base::Fail(
        "admin: set password_hash (bcrypt) or MAILADMIN_PASSWORD when admin UI is enabled");
  }
  const bool https = !base::TrimSpace(admin.ListenHTTPS).empty() ||
                     !envTrimmed("MAILADMIN_HTTPS_ADDR").empty();
  const bool http = !base::TrimSpace(admin.ListenHTTP).empty() ||
                    !envTrimmed("MAILADMIN_HTTP_ADDR").empty();
  if (!http && !https) {
    return base::Fail(
        "admin: set listen_http, MAILADMIN_HTTP_ADDR, listen_https, or MAILADMIN_HTTPS_ADDR when "
        "admin UI is enabled");
  }
  if (https && !root.TLS.Enabled) {
    return base::Fail("admin.listen_https (or MAILADMIN_HTTPS_ADDR) requires tls.enabled");
  }
  return {};
}

base::Status validateYAML(const Root& root) {
  // Server section.
  if (base::TrimSpace(root.Server.Hostname).empty()) {
    return base::Fail("server.hostname is required");
  }
  const bool dev = isEffectiveDev(root);
  if (!base::TrimSpace(root.Server.SmtpsListen).empty() && !dev && !root.TLS.Enabled) {
    return base::Fail("server.smtps_listen requires tls.enabled");
  }
  if (const std::string lifetime = trimmed(root.Server.MaxQueueLifetime); !lifetime.empty()) {
    auto parsed = base::ParseDuration(lifetime);
    if (!parsed) return base::FailWrap("server.max_queue_lifetime: ", parsed.error());
    if (*parsed <= base::Duration::zero()) {
      return base::Fail("server.max_queue_lifetime must be positive");
    }
  }
  if (auto st = validateDeliveryKeys(root.Server); !st) return st;
  if (auto st = validateRelayKeys(root); !st) return st;
  if (auto st = validateSpamFilter(root); !st) return st;
  if (auto st = validateDestinations(root); !st) return st;
  if (auto st = validateCatcherKeys(root.Catcher); !st) return st;
  if (auto st = validateMailboxKeys(root.Server); !st) return st;
  if (auto st = validateLMTPKeys(root.Server); !st) return st;
  if (auto st = validateUserLimits(root); !st) return st;

  // Domains.
  std::set<std::string> domains;
  for (const auto& d : root.Domains) {
    const std::string name = base::ToLower(base::TrimSpace(d.Name));
    if (name.empty()) return base::Fail("domain name is empty");
    if (!domains.insert(name).second) return base::Fail("duplicate domain " + base::Quote(name));
    if (auto st = validateDKIM(d); !st) return st;
  }

  // Mailboxes.
  std::set<std::string> mailboxes;
  for (const auto& mb : root.Mailboxes) {
    auto addr = NormalizeAddress(mb.Address);
    if (!addr) return base::FailWrap("mailbox " + base::Quote(mb.Address) + ": ", addr.error());
    if (!mailboxes.insert(*addr).second) {
      return base::Fail("duplicate mailbox address " + base::Quote(*addr));
    }
    const std::string dom = domainOf(*addr);
    if (!domains.contains(dom)) {
      return base::Fail("mailbox " + base::Quote(*addr) + ": domain " + base::Quote(dom) +
                        " is not listed under domains");
    }
    if (!mb.LocalInbox && mb.ForwardTo.empty()) {
      return base::Fail("mailbox " + base::Quote(*addr) + ": need local_inbox and/or forward_to");
    }
    for (const auto& fwd : mb.ForwardTo) {
      if (auto n = NormalizeAddress(fwd); !n) {
        return base::FailWrap(
            "mailbox " + base::Quote(*addr) + " forward_to " + base::Quote(fwd) + ": ", n.error());
      }
    }
    // A hash that is not bcrypt would make every login fail without a word;
    // a plain password pasted here would be a secret kept in clear.
    if (const std::string_view hash = base::TrimSpace(mb.PasswordHash);
        !hash.empty() && !IsBcryptHash(hash)) {
      return base::Fail("mailbox " + base::Quote(*addr) + ": password_hash must be a bcrypt hash");
    }
    if (auto st = validateMailboxQuota(mb); !st) return st;
  }

  // Aliases, first pass: addresses.
  std::set<std::string> aliases;
  for (const auto& al : root.Aliases) {
    auto addr = NormalizeAddress(al.Address);
    if (!addr) return base::FailWrap("alias " + base::Quote(al.Address) + ": ", addr.error());
    if (!aliases.insert(*addr).second) {
      return base::Fail("duplicate alias address " + base::Quote(*addr));
    }
    if (mailboxes.contains(*addr)) {
      return base::Fail("address " + base::Quote(*addr) + " is both mailbox and alias");
    }
    const std::string dom = domainOf(*addr);
    if (!domains.contains(dom)) {
      return base::Fail("alias " + base::Quote(*addr) + ": domain " + base::Quote(dom) +
                        " is not listed under domains");
    }
    if (al.Destinations.empty()) {
      return base::Fail("alias " + base::Quote(*addr) + ": destinations required");
    }
  }

  // Aliases, second pass: destinations on this server must exist.
  for (const auto& al : root.Aliases) {
    const std::string addr = normalizedOrEmpty(al.Address);
    for (const auto& dest : al.Destinations) {
      auto d = NormalizeAddress(dest);
      if (!d) {
        return base::FailWrap(
            "alias " + base::Quote(addr) + " destination " + base::Quote(dest) + ": ", d.error());
      }
      if (domains.contains(domainOf(*d)) && !mailboxes.contains(*d) && !aliases.contains(*d)) {
        return base::Fail("alias " + base::Quote(addr) + ": destination " + base::Quote(*d) +
                          " is not a mailbox or alias on this server");
      }
    }
  }

  // Aliases, third pass: loops and overlong chains.
  const AliasIndex index = indexAliases(root);
  Verified verified;
  for (const auto& al : root.Aliases) {
    if (auto st = detectAliasLoop(index, normalizedOrEmpty(al.Address), verified); !st) return st;
  }

  if (!dev && root.TLS.Enabled) {
    if (auto st = validateTLS(root); !st) return st;
  }
  return validateAdmin(root);
}

base::Status validateConfig(const Config& cfg) {
  if (base::TrimSpace(cfg.Hostname).empty()) return base::Fail("server.hostname is required");
  if (!cfg.RelayAllowed && cfg.LocalDomains.empty()) {
    return base::Fail(
        "define at least one domain with local_delivery: true, or set server.relay_allowed");
  }
  return {};
}

}  // namespace postern::config
