// The catcher: and dev_release: blocks. A key these blocks do not know is
// an error here (they are new, so no older file has one); the release
// server is checked by the same rules as relay_host, and its password is
// read at every compilation and never written into the document.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/quote.h"
#include "config/catcher.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

// Reads the two optional blocks from YAML nodes into plain structs, writes those structs back as
// YAML text, and compiles them into settings. Decoding checks only key names and node types, so a
// block can decode well and still be refused when it is compiled. Compiling judges the values: it
// parses the age, borrows the relay rules for the server address, fetches the password and
// normalises the patterns. Validation is the same compilation with its result dropped.
// ReleaseAllowed comes last and relies on the lower-casing done by compilation.
std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string line(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? std::string() : "line " + std::to_string(mark.line + 1) + ": ";
}

// Stops at the first unknown key in document order. A key that is itself a list or mapping is
// shown as "?", which is in neither block's list and so is refused too.
base::Status checkKeys(const YAML::Node& map, const std::string& block,
                       const std::set<std::string>& known) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
    if (!known.contains(key)) {
      return base::Fail(line(it->first) + block + "." + key + " is not a known key");
    }
  }
  return {};
}

// An absent key and an explicit null both leave out as it was, so the struct's default stands. Any
// scalar is taken as its text: keep_for: 30 arrives here as "30", and its meaning is judged only
// at compilation.
base::Status readString(const YAML::Node& map, const std::string& field, const char* key,
                        std::string& out) {
  const YAML::Node node = map[key];
  // IsDefined has to be asked first: yaml-cpp throws when a node from a failed lookup is asked for
  // its type, which IsNull does.
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsScalar()) return base::Fail(line(node) + field + key + ": must be a string");
  out = node.Scalar();
  return {};
}

// Like readString, but the optional stays empty for an absent or null key, which keeps "not given"
// apart from a given 0 or false. That difference lets the encoder write back only what the file
// had. The text what ends the message, as in "cannot use ... as a number".
template <class T>
base::Status readScalar(const YAML::Node& map, const std::string& field, const char* key,
                        std::optional<T>& out, const char* what) {
  const YAML::Node node = map[key];
  if (!node.IsDefined() || node.IsNull()) return {};
  T value{};
  if (!node.IsScalar() || !YAML::convert<T>::decode(node, value)) {
    return base::Fail(line(node) + field + key + ": cannot use " +
                      base::Quote(node.IsScalar() ? node.Scalar() : "?") + " as " + what);
  }
  out = value;
  return {};
}

// Call this only for a key the document has: IsNull on a missing key would throw, which is why the
// callers test their has flags first. A bare "catcher:" is null and becomes an empty mapping, so
// the block counts as present with everything left at its default.
base::Result<YAML::Node> block(const YAML::Node& doc, const char* key) {
  const YAML::Node node = doc[key];
  if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!node.IsMap()) return base::Fail(line(node) + key + ": must be a mapping");
  return node;
}

// Strings are always quoted: patterns start with "*", which plain YAML
// would read as an alias.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // Quote and backslash get a backslash, and control bytes become two hex digits: a newline
    // (0x0a) is written as \x0a, high nibble first. Bytes from 0x80 up pass unchanged, so UTF-8
    // text stays readable in the file.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static const char* const kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Takes a whole number of days or anything base::ParseDuration accepts. Empty text means zero,
// which CatcherRetention reads as no age limit.
base::Result<base::Duration> keepFor(const std::string& text) {
  if (text.empty()) return base::Duration::zero();
  // Days are what people keep mail for; the rest as every duration here.
  std::string_view t = text;
  const auto bad = [&] {
    return base::Fail("catcher.keep_for: " + base::Quote(text) + " is not a duration");
  };
  // "7d" becomes 24 * 7 = 168 hours. Only digits may stand before the d, so "1.5d", "-1d" and
  // "1h2d" are refused here and never reach ParseDuration.
  if (t.ends_with('d')) {
    int64_t days = 0;
    for (const char c : t.substr(0, t.size() - 1)) {
      if (c < '0' || c > '9' || days > 100000) return bad();
      days = days * 10 + (c - '0');
    }
    // A lone "d" passes the loop without a single digit and would otherwise count as zero days,
    // that is, no limit.
    if (t.size() == 1) return bad();
    return std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * days));
  }
  auto parsed = base::ParseDuration(t);
  if (!parsed) return base::FailWrap("catcher.keep_for: ", parsed.error());
  if (*parsed < base::Duration::zero()) return base::Fail("catcher.keep_for must not be negative");
  return *parsed;
}

// The relay_host rules, their errors named after this block.
base::Status asRelay(const DevReleaseYAML& r, Config& cfg) {
  Root root;
  // The login is checked here: its password may come from the environment.
  root.RelayHost = RelayHostYAML{r.Address, r.TLS, r.TLSVerify, "", ""};
  base::Status st = validateRelayKeys(root);
  if (st) st = compileRelayKeys(root, cfg);
  if (st) return st;
  std::string msg = st.error().Message();
  // "relay_host." is 11 characters long, so substr(11) keeps the bare key: "relay_host.tls: ..."
  // becomes "dev_release.tls: ...". Messages with another start pass unchanged.
  if (msg.starts_with("relay_host.")) msg = "dev_release." + msg.substr(11);
  return base::Fail(msg);
}

}  // namespace

// Each block is built in a local and moved into out only after all its keys were read, so a
// failing block is never stored half filled. A catcher block already stored stays in out when
// dev_release fails after it.
base::Status decodeCatcherBlocks(const YAML::Node& doc, bool catcher, bool release,
                                 CatcherKeysYAML& out) {
  if (catcher) {
    auto node = block(doc, "catcher");
    if (!node) return std::unexpected(node.error());
    if (auto st = checkKeys(*node, "catcher", {"keep_messages", "keep_for"}); !st) return st;
    CatcherYAML c;
    if (auto st = readScalar(*node, "catcher.", "keep_messages", c.KeepMessages, "a number"); !st) {
      return st;
    }
    if (auto st = readString(*node, "catcher.", "keep_for", c.KeepFor); !st) return st;
    out.Catcher = std::move(c);
  }
  if (release) {
    auto node = block(doc, "dev_release");
    if (!node) return std::unexpected(node.error());
    if (auto st = checkKeys(*node, "dev_release",
                            {"address", "tls", "tls_verify", "username", "password_file",
                             "password_env", "allow"});
        !st) {
      return st;
    }
    DevReleaseYAML r;
    const std::string f = "dev_release.";
    // Pairs each key with the struct member it fills. A new string key needs an entry here, one in
    // the known-key set above and a line in encodeCatcherKeys, or it is refused or lost on saving.
    for (auto [key, member] : {std::pair{"address", &DevReleaseYAML::Address},
                               std::pair{"tls", &DevReleaseYAML::TLS},
                               std::pair{"username", &DevReleaseYAML::Username},
                               std::pair{"password_file", &DevReleaseYAML::PasswordFile},
                               std::pair{"password_env", &DevReleaseYAML::PasswordEnv}}) {
      if (auto st = readString(*node, f, key, r.*member); !st) return st;
    }
    if (auto st = readScalar(*node, f, "tls_verify", r.TLSVerify, "a boolean"); !st) return st;
    const YAML::Node allow = (*node)["allow"];
    // A missing, null or empty list all leave Allow empty. That is accepted here and refused by
    // compileCatcherKeys.
    if (allow.IsDefined() && !allow.IsNull()) {
      if (!allow.IsSequence()) return base::Fail(line(allow) + "dev_release.allow: must be a list");
      for (const auto& item : allow) {
        if (!item.IsScalar()) return base::Fail(line(item) + "dev_release.allow: must be strings");
        r.Allow.push_back(item.Scalar());
      }
    }
    out.Release = std::move(r);
  }
  return {};
}

// Optional keys are written only when set, so saving does not add defaults the file never had.
// address and allow are written even when empty. The password itself has no field in these
// structs; only the name of its file or variable is written.
std::string encodeCatcherKeys(const CatcherKeysYAML& keys, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out;
  if (keys.Catcher) {
    out += "catcher:\n";
    if (keys.Catcher->KeepMessages) {
      out += pad + "keep_messages: " + std::to_string(*keys.Catcher->KeepMessages) + "\n";
    }
    if (!keys.Catcher->KeepFor.empty()) {
      out += pad + "keep_for: " + quoted(keys.Catcher->KeepFor) + "\n";
    }
    // Nothing but the header was added, so the block is written as an empty mapping, which keeps
    // it present when read again. The comparison works only while this block is the first thing
    // put into out.
    if (out == "catcher:\n") out = "catcher: {}\n";
  }
  if (keys.Release) {
    const DevReleaseYAML& r = *keys.Release;
    out += "dev_release:\n";
    out += pad + "address: " + quoted(r.Address) + "\n";
    if (!r.TLS.empty()) out += pad + "tls: " + quoted(r.TLS) + "\n";
    if (r.TLSVerify) out += pad + "tls_verify: " + (*r.TLSVerify ? "true" : "false") + "\n";
    if (!r.Username.empty()) out += pad + "username: " + quoted(r.Username) + "\n";
    if (!r.PasswordFile.empty()) out += pad + "password_file: " + quoted(r.PasswordFile) + "\n";
    if (!r.PasswordEnv.empty()) out += pad + "password_env: " + quoted(r.PasswordEnv) + "\n";
    if (r.Allow.empty()) {
      out += pad + "allow: []\n";
    } else {
      out += pad + "allow:\n";
      // List items sit two levels deep: with an indent of 2, each dash follows four spaces.
      for (const auto& a : r.Allow) out += pad + pad + "- " + quoted(a) + "\n";
    }
  }
  return out;
}

// Runs the full compilation, so it also reads the password file or variable and fails where that
// is unavailable.
base::Status validateCatcherKeys(const CatcherKeysYAML& keys) {
  CatcherSettings ignored;
  return compileCatcherKeys(keys, ignored);
}

base::Status compileCatcherKeys(const CatcherKeysYAML& keys, CatcherSettings& out) {
  // Starting from defaults means nothing from an earlier compilation survives. After an error, out
  // may already hold the new Keep but never a Release.
  out = CatcherSettings{};
  if (keys.Catcher) {
    const int64_t n = keys.Catcher->KeepMessages.value_or(0);
    if (n < 0) return base::Fail("catcher.keep_messages must not be negative");
    auto age = keepFor(trimmed(keys.Catcher->KeepFor));
    if (!age) return std::unexpected(age.error());
    out.Keep = CatcherRetention{n, *age};
  }
  if (keys.Release) {
    const DevReleaseYAML& r = *keys.Release;
    Config relay;
    if (auto st = asRelay(r, relay); !st) return st;
    DevRelease d;
    d.Address = relay.Relay->Address;
    d.Host = relay.Relay->Host;
    d.Port = relay.Relay->Port;
    d.TLSRequired = relay.Relay->TLSRequired;
    d.TLSVerify = relay.Relay->TLSVerify;
    d.Username = trimmed(r.Username);
    const std::string file = trimmed(r.PasswordFile);
    const std::string env = trimmed(r.PasswordEnv);
    if (!file.empty() && !env.empty()) {
      return base::Fail("dev_release: password_file and password_env exclude each other");
    }
    // True when exactly one side is given: a username without a password source, or a source
    // without a username. Both present is a login, both absent is a server used without one.
    if (d.Username.empty() != (file.empty() && env.empty())) {
      return base::Fail("dev_release.username needs password_file or password_env, and they it");
    }
    if (!file.empty()) {
      auto text = base::ReadFile(file);
      if (!text) return base::FailWrap("dev_release.password_file: ", text.error());
      std::string secret = std::move(*text);
      // Only the first line counts, and a carriage return at its end is dropped: "abc\r\nnote"
      // gives "abc". Other spaces are kept as part of the password. A file that starts with a
      // newline is reported as empty.
      if (const auto nl = secret.find('\n'); nl != std::string::npos) secret.resize(nl);
      if (!secret.empty() && secret.back() == '\r') secret.pop_back();
      if (secret.empty()) {
        return base::Fail("dev_release.password_file: " + base::Quote(file) + " is empty");
      }
      d.Password = std::move(secret);
    } else if (!env.empty()) {
      const char* value = std::getenv(env.c_str());
      // A variable set to empty text is treated as unset. Unlike the file, a value found here is
      // used whole, line breaks included.
      if (value == nullptr || *value == '\0') {
        return base::Fail("dev_release.password_env: " + base::Quote(env) + " is not set");
      }
      d.Password = value;
    }
    for (const auto& a : r.Allow) {
      // Lower-cased here because ReleaseAllowed lower-cases only the address; a pattern kept with
      // capitals would never match.
      const std::string p = base::ToLower(base::TrimSpace(a));
      if (p.empty() || p.find_first_of(" \t\r\n") != std::string::npos) {
        return base::Fail("dev_release.allow: " + base::Quote(a) + " is not an address pattern");
      }
      d.Allow.push_back(p);
    }
    // An empty list is an error instead of meaning "everyone" or "no one".
    if (d.Allow.empty()) return base::Fail("dev_release.allow: at least one pattern is needed");
    out.Release = std::move(d);
  }
  return {};
}

bool ReleaseAllowed(const std::vector<std::string>& patterns, std::string_view address) {
  const std::string addr = base::ToLower(address);
  // Glob with "*" only: the classic two-pointer walk with one backtrack point.
  const auto match = [&](const std::string& p) {
    size_t a = 0, i = 0, star = std::string::npos, mark = 0;
    while (a < addr.size()) {
      if (i < p.size() && p[i] == '*') {
        star = i++;
        mark = a;
      } else if (i < p.size() && p[i] == addr[a]) {
        ++i;
        ++a;
      } else if (star != std::string::npos) {
        i = star + 1;
        a = ++mark;
      } else {
        return false;
      }
    }
    while (i < p.size() && p[i] == '*') ++i;
    // The address is used up, so any stars left match an empty run ("ab*" matches "ab"). Any other
    // pattern text left over means no match.
    return i == p.size();
  };
  for (const auto& p : patterns) {
    if (match(p)) return true;
  }
  return false;
}

}  // namespace postern::config
