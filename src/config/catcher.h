// The catcher's optional keys: how much caught mail development mode keeps
// (catcher:) and where a caught message may be released to (dev_release:).
// Both blocks are absent unless the file has them; then every caught
// message is kept and none can be released. Errors name the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace YAML {
class Node;
}

namespace postern::config {

// catcher: keep_messages (the newest N; 0 or absent: no count limit) and
// keep_for (a duration; absent: no age limit).
struct CatcherYAML {
  std::optional<int64_t> KeepMessages;
  std::string KeepFor;
};

// dev_release: the server a caught message is released to, as relay_host
// takes it, with the password from a file or an environment variable, and
// the recipient patterns that may receive it ("*@mycompany.test").
struct DevReleaseYAML {
  std::string Address;
  std::string TLS;  // "required" (the default when empty) or "may"
  std::optional<bool> TLSVerify;
  std::string Username;
  std::string PasswordFile;
  std::string PasswordEnv;
  std::vector<std::string> Allow;
};

struct CatcherKeysYAML {
  std::optional<CatcherYAML> Catcher;
  std::optional<DevReleaseYAML> Release;
};

// The compiled keys.
struct CatcherRetention {
  int64_t KeepMessages = 0;      // 0: no count limit
  base::Duration KeepFor{0};     // zero: no age limit
  bool Limited() const { return KeepMessages > 0 || KeepFor > base::Duration::zero(); }
};

struct DevRelease {
  std::string Address;  // as configured, trimmed
  std::string Host;
  uint16_t Port = 587;
  bool TLSRequired = true;
  bool TLSVerify = true;
  std::string Username;
  std::string Password;  // never logged or shown
  std::vector<std::string> Allow;  // lower-cased patterns; "*" stands for any run of characters
};

struct CatcherSettings {
  CatcherRetention Keep;
  std::optional<DevRelease> Release;
};

// Reading and writing of the two blocks, called by the document's reader
// and writer. has(key) tells whether the document has a top-level key (and
// marks it known). The written text is empty when both blocks are absent.
template <class Has>
base::Status decodeCatcherKeys(const YAML::Node& doc, CatcherKeysYAML& out, Has has);
base::Status decodeCatcherBlocks(const YAML::Node& doc, bool catcher, bool release,
                                 CatcherKeysYAML& out);
template <class Has>
base::Status decodeCatcherKeys(const YAML::Node& doc, CatcherKeysYAML& out, Has has) {
  const bool catcher = has("catcher");
  const bool release = has("dev_release");
  return decodeCatcherBlocks(doc, catcher, release, out);
}
std::string encodeCatcherKeys(const CatcherKeysYAML& keys, int indent);

base::Status validateCatcherKeys(const CatcherKeysYAML& keys);
base::Status compileCatcherKeys(const CatcherKeysYAML& keys, CatcherSettings& out);

// Whether address matches pattern ("*" any run, case-insensitive).
bool ReleaseAllowed(const std::vector<std::string>& patterns, std::string_view address);

}  // namespace postern::config
