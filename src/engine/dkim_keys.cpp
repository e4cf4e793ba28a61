// Reading DKIM keys and building the keyring; see dkim_keys.h.
#include "engine/dkim_keys.h"

#include <openssl/crypto.h>

#include <map>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "config/config.h"
#include "dkim/signer.h"

namespace postern::engine {

// Turns the configured key files into one Signer: each entry that signs is read, parsed, checked
// against its configured algorithm and filed under its domain. The first failure ends the load, so
// a keyring with some keys left out is never returned.
base::Result<dkim::PrivateKey> ReadDKIMKey(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto key = dkim::PrivateKey::FromPEM(*text);
  // Comes before the check of key, so the text is wiped on a failed parse too.
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return base::FailWrap(path + ": ", key.error());
  return key;
}

base::Result<std::shared_ptr<const dkim::Signer>> LoadDKIMSigner(const config::Config& cfg) {
  if (!cfg.HasDKIM()) return nullptr;
  std::map<std::string, std::vector<dkim::SigningKey>, std::less<>> keys;
  for (const auto& domain : cfg.DKIMDomains()) {
    for (const auto& entry : cfg.DKIMKeys(domain)) {
      // A domain whose entries are all skipped gets no place in the map, and signing for it fails
      // with "no key".
      if (!entry.Signs()) continue;
      const std::string where =
          "dkim: domain " + base::Quote(domain) + " selector " + base::Quote(entry.Selector) + ": ";
      auto key = ReadDKIMKey(entry.KeyFile);
      if (!key) return base::FailWrap(where, key.error());
      auto want = dkim::ParseAlgorithm(entry.Algorithm);
      if (!want) return base::FailWrap(where, want.error());
      if (key->Kind() != *want) {
        return base::Fail(where + "the key file holds an " +
                          std::string(dkim::AlgorithmName(key->Kind())) + " key, not " +
                          std::string(dkim::AlgorithmName(*want)));
      }
      // Entry order is kept here and sets the order of the signature fields and of Selectors.
      keys[domain].push_back(dkim::SigningKey{entry.Selector, std::move(*key)});
    }
  }
  return std::make_shared<const dkim::Signer>(std::move(keys));
}

}  // namespace postern::engine
