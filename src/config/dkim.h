// The DKIM keys of a hosted domain as the configuration holds them
// (domains[].dkim), and the names and selectors it accepts. Pure values and
// checks; the keys' files are read elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace postern::config {

// One DKIM signing key of a hosted domain (domains[].dkim). The file holds
// the private key in PEM; the console and the API make both.
struct DKIMKeyYAML {
  std::string Selector;
  std::string KeyFile;
  // "rsa" (also when empty) or "ed25519"; written back only when set.
  std::string Algorithm;
  // A replaced key: it signs nothing, and its DNS record stays on the DNS
  // page until the operator removes the entry. Written back only when true.
  bool Retired = false;
  // A new key waiting for its DNS record: it signs nothing yet, the key it
  // replaces signs on until the operator activates it. Written back only
  // when true; an entry without it signs as it always did.
  bool Pending = false;

  // Whether this key signs mail now.
  bool Signs() const { return !Retired && !Pending; }

  friend bool operator==(const DKIMKeyYAML&, const DKIMKeyYAML&) = default;
};

// The DKIM algorithm names the configuration accepts ("" reads as "rsa").
inline constexpr std::string_view kDKIMAlgorithmRSA = "rsa";
inline constexpr std::string_view kDKIMAlgorithmEd25519 = "ed25519";
// A DKIM selector as DNS needs it: dot-separated labels of letters, digits
// and inner hyphens, each at most 63 characters.
bool IsDKIMSelector(std::string_view selector);

}  // namespace postern::config
