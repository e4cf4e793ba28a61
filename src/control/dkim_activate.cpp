// The DNS check before a pending DKIM key signs; see dkim_activate.h.
#include "control/dkim_activate.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/quote.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "dkim/key.h"
#include "engine/dkim_keys.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::control {

namespace {

// The pending key's hint with its record read from the key file
// (blocking); nullopt when the document has no such pending key, which
// the activation itself then reports.
std::optional<DKIMHint> pendingKey(const Service& svc, const std::string& domain,
                                   const std::string& selector) {
  // With nothing loaded, or no current document, the answer is the same as for an unknown key, and
  // the caller moves on to ActivateDKIMKey for the refusal.
  const auto root = svc.Loaded() ? svc.Loaded()->CurrentRoot() : nullptr;
  if (!root) return std::nullopt;
  for (const auto& d : root->Domains) {
    if (!base::EqualFold(base::TrimSpace(d.Name), base::TrimSpace(domain))) continue;
    for (const auto& entry : d.DKIM) {
      // Case and outer blanks are ignored, so " Mail1 " finds "mail1". An entry that is not
      // pending is passed over, which leaves ErrKeyNotPending to the activation.
      if (!entry.Pending || !base::EqualFold(base::TrimSpace(entry.Selector),
                                             base::TrimSpace(selector))) {
        continue;
      }
      DKIMHint hint;
      hint.Selector = std::string(base::TrimSpace(entry.Selector));
      auto algorithm = dkim::ParseAlgorithm(entry.Algorithm);
      // An algorithm name that does not parse is carried as the document spells it instead of
      // ending the lookup.
      hint.Algorithm = algorithm ? std::string(dkim::AlgorithmName(*algorithm)) : entry.Algorithm;
      hint.Pending = true;
      // A failed read still yields a hint: Record stays empty and Error says why, which the caller
      // tests before it asks DNS.
      auto key = engine::ReadDKIMKey(std::string(base::TrimSpace(entry.KeyFile)));
      if (key) {
        hint.Record = key->DNSRecord();
      } else {
        hint.Error = key.error().Message();
      }
      return hint;
    }
  }
  return std::nullopt;
}

base::Status notPublished(const std::string& detail) {
  return std::unexpected(base::Error::WithDetail(
      ErrKeyNotPublished, detail + " (publish the record first, or activate with force)"));
}

}  // namespace

// The arguments are taken by value because the coroutine outlives the call expression at its
// suspensions; pool is only a reference and must outlive the coroutine.
boost::asio::awaitable<base::Status> ActivateDKIMKeyChecked(std::shared_ptr<Service> svc,
                                                            base::BlockingPool& pool,
                                                            std::shared_ptr<DNSChecker> dns,
                                                            std::string domain,
                                                            std::string selector, bool force) {
  if (!force) {
    // The job runs on the pool, so it holds its own copies and a share of the service.
    auto read = [svc, domain, selector] { return pendingKey(*svc, domain, selector); };
    const std::optional<DKIMHint> hint = co_await base::RunBlocking(pool, std::move(read));
    if (hint) {
      const DNSRecord record = DKIMKeyRecord(domain, *hint);
      // Without the public key there is nothing to compare with DNS, so this stops before the
      // lookup, and not with ErrKeyNotPublished.
      if (hint->Record.empty()) {
        co_return base::Fail(record.Name + ": the key file cannot be read: " + hint->Error);
      }
      if (!dns) co_return notPublished(record.Name + ": no resolver to check it");
      std::vector<DNSRecord> records{record};
      const auto live = co_await dns->Check(record.Name, std::move(records), {}, true);
      // One record was asked about, so the first result is its verdict; no result counts as
      // Unchecked and refuses too.
      const Verdict verdict = live.empty() ? Verdict::Unchecked : live.front().Verdict;
      switch (verdict) {
        // The one verdict that leaves the switch and reaches the activation.
        case Verdict::Published: break;
        case Verdict::Missing: co_return notPublished(record.Name + " is missing in DNS");
        case Verdict::Different: co_return notPublished(record.Name + " has another key in DNS");
        case Verdict::Unchecked: {
          std::string why = record.Name + " could not be looked up";
          if (!live.empty() && !live.front().Error.empty()) why += ": " + live.front().Error;
          co_return notPublished(why);
        }
      }
    }
  }
  // The document may have changed during the lookup; ActivateDKIMKey finds the key again inside
  // its own edit and checks that it is still pending.
  auto activate = [svc, domain, selector] { return svc->ActivateDKIMKey(domain, selector); };
  co_return co_await base::RunBlocking(pool, std::move(activate));
}

}  // namespace postern::control
