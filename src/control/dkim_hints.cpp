// The public halves of the DKIM keys a document names, for the DNS hints:
// each key file is read (blocking) and only its public key kept.
#include <string>

#include "base/quote.h"
#include "config/config.h"
#include "control/dns_hints.h"
#include "dkim/key.h"
#include "engine/dkim_keys.h"

namespace postern::control {

DKIMHints ReadDKIMHints(const config::Root& root) {
  DKIMHints out;
  for (const auto& d : root.Domains) {
    if (d.DKIM.empty()) continue;
    auto& keys = out[base::ToLower(base::TrimSpace(d.Name))];
    for (const auto& entry : d.DKIM) {
      DKIMHint hint;
      hint.Selector = std::string(base::TrimSpace(entry.Selector));
      auto algorithm = dkim::ParseAlgorithm(entry.Algorithm);
      hint.Algorithm = algorithm ? std::string(dkim::AlgorithmName(*algorithm)) : entry.Algorithm;
      hint.Retired = entry.Retired;
      hint.Pending = entry.Pending;
      auto key = engine::ReadDKIMKey(std::string(base::TrimSpace(entry.KeyFile)));
      if (key) {
        hint.Record = key->DNSRecord();
      } else {
        hint.Error = key.error().Message();
      }
      keys.push_back(std::move(hint));
    }
  }
  return out;
}

}  // namespace postern::control
