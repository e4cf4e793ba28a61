// The optional DKIM keys of the hosted domains (domains[].dkim): their
// rules, their compiled form and the look-ups signing needs. A document
// without keys validates, compiles and saves as before. Validation looks
// only at the entries and at whether an active or pending key's file
// exists; reading and judging the key itself is the signer's, when the
// engine loads it.
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the process locale as std::isalnum
// would.
bool isLetDig(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Turns an empty algorithm into "rsa", so validation counts an entry without one and an entry
// saying "RSA" as the same algorithm.
std::string algorithmOf(const DKIMKeyYAML& key) {
  std::string a = base::ToLower(base::TrimSpace(key.Algorithm));
  return a.empty() ? std::string(kDKIMAlgorithmRSA) : a;
}

}  // namespace

bool IsDKIMSelector(std::string_view selector) {
  if (selector.empty() || selector.size() > 253) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught. For "a." the second round starts at
  // 2, equal to the size, finds an empty label and fails; for "a" the start moves to 2, past the
  // size of 1, and the loop ends.
  while (start <= selector.size()) {
    size_t dot = selector.find('.', start);
    if (dot == std::string_view::npos) dot = selector.size();
    const std::string_view label = selector.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || !isLetDig(label.front()) ||
        !isLetDig(label.back())) {
      return false;
    }
    for (const char c : label) {
      if (!isLetDig(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// Returns the first failure in entry order. Retired keys still need a well-formed selector, a
// known algorithm and a key_file, because those checks come before the early continue.
base::Status validateDKIM(const DomainYAML& domain) {
  const std::string name = base::ToLower(base::TrimSpace(domain.Name));
  const std::string where = "domain " + base::Quote(name) + ": dkim";
  std::set<std::string> selectors;
  std::set<std::string> active;
  for (const auto& key : domain.DKIM) {
    const std::string selector(base::TrimSpace(key.Selector));
    if (selector.empty()) return base::Fail(where + ": selector is required");
    if (!IsDKIMSelector(selector)) {
      return base::Fail(where + ": selector " + base::Quote(selector) +
                        " is not a DNS name (letters, digits, inner hyphens, dots)");
    }
    const std::string s = where + " selector " + base::Quote(selector);
    // DNS names ignore case, so selectors differing only in case would share one record; they are
    // compared in lower case.
    if (!selectors.insert(base::ToLower(selector)).second) {
      return base::Fail(where + ": duplicate selector " + base::Quote(selector));
    }
    const std::string algorithm = algorithmOf(key);
    if (algorithm != kDKIMAlgorithmRSA && algorithm != kDKIMAlgorithmEd25519) {
      return base::Fail(s + ": unknown algorithm " + base::Quote(key.Algorithm) + " (use " +
                        base::Quote(kDKIMAlgorithmRSA) + " or " +
                        base::Quote(kDKIMAlgorithmEd25519) + ")");
    }
    const std::string file(base::TrimSpace(key.KeyFile));
    if (file.empty()) return base::Fail(s + ": key_file is required");
    if (key.Retired && key.Pending) {
      return base::Fail(s + ": a key is either retired or pending, not both");
    }
    if (key.Retired) continue;  // its file may be gone; it signs nothing
    // A pending key signs nothing yet, but its file must be there for the
    // day it is activated.
    if (!key.Pending && !active.insert(algorithm).second) {
      return base::Fail(where + ": more than one " + algorithm +
                        " key in use (mark the older one retired)");
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return base::FailWrap(s + " key_file: ", base::Error::FromErrno("stat", file, errno));
    }
  }
  return {};
}

// Expects validated domains. signing is only ever raised to true, so the caller must start it at
// false. Retired and pending keys are kept in out, but do not raise it.
void compileDKIM(const std::vector<DomainYAML>& domains,
                 std::map<std::string, std::vector<DKIMKeyYAML>, std::less<>>& out,
                 bool& signing) {
  for (const auto& d : domains) {
    if (d.DKIM.empty()) continue;
    std::vector<DKIMKeyYAML> keys;
    for (const auto& key : d.DKIM) {
      DKIMKeyYAML k;
      k.Selector = std::string(base::TrimSpace(key.Selector));
      k.KeyFile = std::string(base::TrimSpace(key.KeyFile));
      k.Algorithm = algorithmOf(key);
      k.Retired = key.Retired;
      k.Pending = key.Pending;
      if (k.Signs()) signing = true;
      keys.push_back(std::move(k));
    }
    // Keyed by the trimmed, lower-case name, the same form the look-ups below build from their
    // argument.
    out[base::ToLower(base::TrimSpace(d.Name))] = std::move(keys);
  }
}

// Returns a reference in both cases: the static empty list outlives every caller, while a found
// list lives only as long as this Config.
const std::vector<DKIMKeyYAML>& Config::DKIMKeys(std::string_view domain) const {
  static const std::vector<DKIMKeyYAML> kNone;
  const auto it = dkim_.find(base::ToLower(base::TrimSpace(domain)));
  return it == dkim_.end() ? kNone : it->second;
}

// Does not ask whether a key signs, so a domain whose keys are all retired or pending is listed
// too.
std::vector<std::string> Config::DKIMDomains() const {
  std::vector<std::string> out;
  for (const auto& [domain, keys] : dkim_) out.push_back(domain);
  return out;
}

// Returns the name whose key should sign, or an empty string when there is none. With parents
// false only the exact domain is tried.
std::string Config::DKIMSigningDomain(std::string_view domain, bool parents) const {
  if (!dkimSigning_) return {};
  std::string d = base::ToLower(base::TrimSpace(domain));
  if (d.ends_with('.')) d.pop_back();
  // With parents, "a.mail.example.com" is tried first, then "mail.example.com", then
  // "example.com", where no second dot is left and the climb ends. A level whose keys are all
  // retired or pending does not stop it.
  while (!d.empty()) {
    if (const auto it = dkim_.find(d); it != dkim_.end()) {
      for (const auto& key : it->second) {
        if (key.Signs()) return d;
      }
    }
    if (!parents) break;
    const size_t dot = d.find('.');
    // A top-level domain alone never signs.
    if (dot == std::string::npos || d.find('.', dot + 1) == std::string::npos) break;
    d.erase(0, dot + 1);
  }
  return {};
}

}  // namespace postern::config
