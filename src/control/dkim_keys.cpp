// Making, activating and removing DKIM keys through the control service. A new key is
// generated before the edit lock is taken (RSA takes a moment), written
// durably below the data directory inside the lock, and only then named in
// the document; a save that fails takes the file away again, so no key is
// left behind that nothing names. The private key never leaves its file:
// neither replies nor log lines carry it.
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"
#include "config/config.h"
#include "control/service.h"
#include "dkim/key.h"

namespace postern::control {

const base::Error ErrInvalidSelector("invalid DKIM selector");
const base::Error ErrDuplicateSelector("duplicate DKIM selector");
const base::Error ErrSelectorNotFound("DKIM selector not found");
const base::Error ErrUnknownAlgorithm("unknown DKIM algorithm");
const base::Error ErrUnusableDomainName("domain name cannot name a key file");
const base::Error ErrKeyNotPending("DKIM key is not pending");
const base::Error ErrKeyNotPublished("DKIM key record not published");

namespace {

std::string domainKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

config::DomainYAML* findDomain(config::Root& root, const std::string& key) {
  for (auto& d : root.Domains) {
    if (domainKey(d.Name) == key) return &d;
  }
  return nullptr;
}

bool selectorTaken(const config::DomainYAML& d, std::string_view selector) {
  for (const auto& k : d.DKIM) {
    if (base::EqualFold(base::TrimSpace(k.Selector), selector)) return true;
  }
  return false;
}

// "<yyyymm>", then "<yyyymm>-2", "-3", ... until one is free.
std::string defaultSelector(const config::DomainYAML& d, const base::Time& now) {
  const std::string month = base::FormatRFC3339Seconds(now).substr(0, 7);  // "2025-01"
  const std::string base = month.substr(0, 4) + month.substr(5, 2);
  std::string selector = base;
  for (int n = 2; selectorTaken(d, selector); ++n) selector = base + "-" + std::to_string(n);
  return selector;
}

// Where the service keeps a key: <data>/dkim/<domain>/<selector>.key.
std::string keyPath(const std::string& dataPath, const std::string& domain,
                    const std::string& selector) {
  return base::JoinPath(base::JoinPath(base::JoinPath(dataPath, "dkim"), domain), selector + ".key");
}

}  // namespace

base::Result<DKIMKeyMade> Service::MakeDKIMKey(std::string_view domain, std::string_view selector,
                                               std::string_view algorithm) {
  const std::string d = domainKey(domain);
  if (d.empty()) return base::Fail(ErrEmptyDomainName);
  // The name becomes a directory name: a DNS host name only (no "/", no "..").
  if (!config::IsDKIMSelector(d)) {
    return std::unexpected(base::Error::WithDetail(ErrUnusableDomainName, base::Quote(d)));
  }
  const std::string wanted(base::TrimSpace(selector));
  if (!wanted.empty() && !config::IsDKIMSelector(wanted)) {
    return std::unexpected(base::Error::WithDetail(ErrInvalidSelector, base::Quote(wanted)));
  }
  auto alg = dkim::ParseAlgorithm(algorithm);
  if (!alg) {
    return std::unexpected(
        base::Error::WithDetail(ErrUnknownAlgorithm, base::Quote(std::string(algorithm))));
  }
  if (auto st = ensureLoaded(); !st) return std::unexpected(st.error());
  const auto cfg = loaded_->CurrentConfig();
  if (!cfg) return base::Fail(config::ErrNilDocument);

  auto key = dkim::PrivateKey::Generate(*alg);
  if (!key) return std::unexpected(key.error());
  auto pem = key->PEM();
  if (!pem) return std::unexpected(pem.error());

  DKIMKeyMade made;
  made.Domain = d;
  made.Algorithm = std::string(dkim::AlgorithmName(*alg));
  made.Record = key->DNSRecord();
  std::string written;
  const base::Status st = mutate([&](config::Root& root) -> base::Status {
    config::DomainYAML* entry = findDomain(root, d);
    if (entry == nullptr) return std::unexpected(base::Error::WithDetail(ErrDomainNotFound, d));
    if (!wanted.empty() && selectorTaken(*entry, wanted)) {
      return std::unexpected(base::Error::WithDetail(ErrDuplicateSelector, base::Quote(wanted)));
    }
    made.Selector = wanted.empty() ? defaultSelector(*entry, clockNow()) : wanted;
    made.KeyFile = keyPath(cfg->DataPath, d, made.Selector);
    // Below the data directory no link is followed, and what is made there
    // is flushed into its parent.
    // The data directory exists once the server runs; made here as start-up
    // makes it, for a service used before that.
    if (auto mk = base::MkdirAll(cfg->DataPath, 0750); !mk) return mk;
    auto data = base::OpenDir(cfg->DataPath);
    if (!data) return std::unexpected(data.error());
    const std::string_view path[] = {"dkim", d};
    auto dir = base::OpenSubdirs(*data, path, true, 0700);
    if (!dir) return std::unexpected(dir.error());
    if (auto w = base::WriteFileAtomicAt(*dir, made.Selector + ".key", *pem, {.mode = 0600}); !w) {
      return w;
    }
    written = made.KeyFile;
    if (auto s = base::SyncDir(*dir); !s) return s;
    // Retiring the key that signs now would fail every message until the
    // new record is in DNS: the new key waits for its activation instead.
    made.Pending = false;
    for (const auto& k : entry->DKIM) {
      const auto kind = dkim::ParseAlgorithm(k.Algorithm);
      if (k.Signs() && kind && *kind == *alg) made.Pending = true;
    }
    config::DKIMKeyYAML added;
    added.Selector = made.Selector;
    added.KeyFile = made.KeyFile;
    if (*alg == dkim::Algorithm::Ed25519) added.Algorithm = made.Algorithm;
    added.Pending = made.Pending;
    entry->DKIM.push_back(std::move(added));
    return {};
  }, /*replayable=*/false);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!st) {
    if (!written.empty()) (void)base::RemoveFile(written);
    return std::unexpected(st.error());
  }
  made.RecordName = made.Selector + "._domainkey." + d;
  if (log_ != nullptr) {
    log_->Info("dkim_key_made", {{"domain", d},
                                 {"selector", made.Selector},
                                 {"algorithm", made.Algorithm},
                                 {"key_file", made.KeyFile},
                                 {"pending", made.Pending}});
  }
  return made;
}

base::Status Service::ActivateDKIMKey(std::string_view domain, std::string_view selector) {
  const std::string d = domainKey(domain);
  if (d.empty()) return base::Fail(ErrEmptyDomainName);
  const std::string wanted(base::TrimSpace(selector));
  std::string activated, retired;
  const base::Status st = mutate([&](config::Root& root) -> base::Status {
    config::DomainYAML* entry = findDomain(root, d);
    if (entry == nullptr) return std::unexpected(base::Error::WithDetail(ErrDomainNotFound, d));
    config::DKIMKeyYAML* key = nullptr;
    for (auto& k : entry->DKIM) {
      if (base::EqualFold(base::TrimSpace(k.Selector), wanted)) key = &k;
    }
    if (key == nullptr) {
      return std::unexpected(base::Error::WithDetail(ErrSelectorNotFound, base::Quote(wanted)));
    }
    if (!key->Pending) {
      return std::unexpected(base::Error::WithDetail(ErrKeyNotPending, base::Quote(wanted)));
    }
    const auto alg = dkim::ParseAlgorithm(key->Algorithm);
    for (auto& k : entry->DKIM) {
      const auto kind = dkim::ParseAlgorithm(k.Algorithm);
      if (&k == key || !k.Signs() || !kind || !alg || *kind != *alg) continue;
      k.Retired = true;
      if (!retired.empty()) retired += ',';
      retired += std::string(base::TrimSpace(k.Selector));
    }
    key->Pending = false;
    activated = std::string(base::TrimSpace(key->Selector));
    return {};
  });
  if (!st) return st;
  if (log_ != nullptr) {
    log_->Info("dkim_key_activated", {{"domain", d}, {"selector", activated}, {"retired", retired}});
  }
  return {};
}

base::Status Service::RemoveDKIMKey(std::string_view domain, std::string_view selector) {
  const std::string d = domainKey(domain);
  if (d.empty()) return base::Fail(ErrEmptyDomainName);
  const std::string wanted(base::TrimSpace(selector));
  std::string removedFile, removedSelector;
  const base::Status st = mutate([&](config::Root& root) -> base::Status {
    config::DomainYAML* entry = findDomain(root, d);
    if (entry == nullptr) return std::unexpected(base::Error::WithDetail(ErrDomainNotFound, d));
    for (auto it = entry->DKIM.begin(); it != entry->DKIM.end(); ++it) {
      if (!base::EqualFold(base::TrimSpace(it->Selector), wanted)) continue;
      removedFile = std::string(base::TrimSpace(it->KeyFile));
      removedSelector = std::string(base::TrimSpace(it->Selector));
      entry->DKIM.erase(it);
      return {};
    }
    return std::unexpected(base::Error::WithDetail(ErrSelectorNotFound, base::Quote(wanted)));
  });
  if (!st) return st;
  // Only a file this service made, where it makes them; an operator's own
  // key stays where the operator put it.
  const auto cfg = loaded_->CurrentConfig();
  if (cfg && config::IsDKIMSelector(d) && config::IsDKIMSelector(removedSelector) &&
      base::CleanPath(removedFile) ==
          base::CleanPath(keyPath(cfg->DataPath, d, removedSelector))) {
    if (auto rm = base::RemoveFile(removedFile); !rm && log_ != nullptr) {
      log_->Warn("dkim_key_file_kept",
                 {{"domain", d}, {"selector", removedSelector}, {"err", rm.error()}});
    }
  }
  if (log_ != nullptr) {
    log_->Info("dkim_key_removed", {{"domain", d}, {"selector", removedSelector}});
  }
  return {};
}

}  // namespace postern::control
