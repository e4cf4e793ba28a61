// Reading and writing the YAML document. Reading maps the schema's keys
// onto Root, refuses a key given twice in one mapping and values of the
// wrong type, and reports the keys it never asked for (unknown keys are
// ignored otherwise); writing emits every schema key in schema
// order (two-space indentation unless asked otherwise), quoting strings wherever plain YAML
// would read them differently. yaml-cpp exceptions never leave this file.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"

namespace postern::config {

namespace {

std::string lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

std::string_view kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

// An alias may name a node that contains it, or aliases may fan out to an
// exponential number of paths; a walk over the document stops at these.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxVisits = 100000;

// yaml-cpp keeps the last of two equal keys without a word; a key given
// twice is almost always an editing mistake, so refuse it anywhere in the file.
base::Status checkDuplicateKeys(const YAML::Node& node, int depth, size_t& visits) {
  if (depth > kMaxDepth) {
    return base::Fail(lineOf(node) + "the document nests deeper than " +
                      std::to_string(kMaxDepth) + " levels (an alias inside its own anchor?)");
  }
  if (++visits > kMaxVisits) {
    return base::Fail("the document has more than " + std::to_string(kMaxVisits) +
                      " values once its aliases are followed");
  }
  if (node.IsMap()) {
    std::map<std::string, int> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->first.IsScalar()) {
        const std::string& key = it->first.Scalar();
        const int line = it->first.Mark().line + 1;
        auto [pos, fresh] = seen.emplace(key, line);
        if (!fresh) {
          return base::Fail(lineOf(it->first) + "mapping key " + base::Quote(key) +
                            " already defined at line " + std::to_string(pos->second));
        }
      }
      if (auto st = checkDuplicateKeys(it->second, depth + 1, visits); !st) return st;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto st = checkDuplicateKeys(item, depth + 1, visits); !st) return st;
    }
  }
  return {};
}

// A plain (untagged, unquoted) scalar: the only form that may be a bool or
// a number; a quoted "true" is a string.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// A YAML text is Unicode, so a value with bytes that are not UTF-8 cannot be
// written back as itself: the saver's escape for such a byte reads back as
// another character, and a console edit elsewhere would quietly change it.
bool isUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80 && base::DecodeRune(text, i, len) < 0) {
      return false;
    }
    i += len;
  }
  return true;
}

// Reads values out of mappings, and remembers every key it asked each
// mapping for: what a mapping holds beyond those is what the schema does
// not know. Mappings are told apart by their schema path ("server.",
// "mailboxes[]."), which every item of a list shares: all items are asked
// the same keys.
class Decoder {
 public:
  // The document itself, so its unknown top-level keys are found too.
  explicit Decoder(const YAML::Node& doc) { visit(doc, "", ""); }

  base::Status String(const YAML::Node& map, const char* key, const std::string& path,
                      std::string& out) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsScalar()) return wrongType(node, path + key, "a string");
    if (!isUTF8(node.Scalar())) return notUTF8(node, path + key);
    out = node.Scalar();
    return {};
  }

  base::Status Bool(const YAML::Node& map, const char* key, const std::string& path, bool& out) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsScalar() || !isPlain(node)) return wrongType(node, path + key, "a boolean");
    const std::string v = base::ToLower(node.Scalar());
    if (v == "true" || v == "yes" || v == "on") {
      out = true;
    } else if (v == "false" || v == "no" || v == "off") {
      out = false;
    } else {
      return wrongType(node, path + key, "a boolean");
    }
    return {};
  }

  // A boolean that keeps whether the file gave it at all.
  base::Status OptionalBool(const YAML::Node& map, const char* key, const std::string& path,
                            std::optional<bool>& out) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return {};
    bool value = false;
    if (auto st = Bool(map, key, path, value); !st) return st;
    out = value;
    return {};
  }

  base::Status Int(const YAML::Node& map, const char* key, const std::string& path, int64_t& out) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsScalar() || !isPlain(node)) return wrongType(node, path + key, "an integer");
    std::string_view text = node.Scalar();
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x")) {
      base = 16;
      text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
      base = 8;
      text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        magnitude > limit) {
      return wrongType(node, path + key, "an integer");
    }
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return {};
  }

  base::Status Strings(const YAML::Node& map, const char* key, const std::string& path,
                       std::vector<std::string>& out) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsSequence()) return wrongType(node, path + key, "a list of strings");
    for (const auto& item : node) {
      if (item.IsNull()) {
        out.emplace_back();
      } else if (item.IsScalar()) {
        if (!isUTF8(item.Scalar())) return notUTF8(item, path + key + "[]");
        out.push_back(item.Scalar());
      } else {
        return wrongType(item, path + key + "[]", "a string");
      }
    }
    return {};
  }

  // The mapping at key; an undefined or null value gives an empty node.
  base::Result<YAML::Node> Section(const YAML::Node& map, const char* key,
                                   const std::string& path) {
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap()) return wrongType(node, path + key, "a mapping");
    const std::string inner = path + key + ".";
    visit(node, inner, inner);
    return node;
  }

  // Whether the document has a non-null value at key (an optional block).
  bool Has(const YAML::Node& map, const char* key, const std::string& path) {
    const YAML::Node node = ask(map, key, path);
    return node.IsDefined() && !node.IsNull();
  }

  // The sequence at key, each of whose items must be a mapping.
  base::Result<std::vector<YAML::Node>> Items(const YAML::Node& map, const char* key) {
    std::vector<YAML::Node> items;
    const YAML::Node node = ask(map, key, "");
    if (!node.IsDefined() || node.IsNull()) return items;
    if (!node.IsSequence()) return wrongType(node, key, "a list");
    for (const auto& item : node) {
      if (item.IsNull()) {
        items.emplace_back(YAML::NodeType::Map);
      } else if (item.IsMap()) {
        visit(item, std::string(key) + "[].",
              std::string(key) + "[" + std::to_string(items.size()) + "].");
        items.push_back(item);
      } else {
        return wrongType(item, std::string(key) + "[]", "a mapping");
      }
    }
    return items;
  }

  // The mapping at key, or each mapping of the list there: a block that may
  // be given once or several times in the same shape (domains[].dkim).
  // display is where the containing mapping stands in the file.
  base::Result<std::vector<YAML::Node>> Blocks(const YAML::Node& map, const char* key,
                                               const std::string& path,
                                               const std::string& display) {
    std::vector<YAML::Node> out;
    const YAML::Node node = ask(map, key, path);
    if (!node.IsDefined() || node.IsNull()) return out;
    const std::string schema = path + key + ".";
    if (node.IsMap()) {
      visit(node, schema, display + key + ".");
      out.push_back(node);
      return out;
    }
    if (!node.IsSequence()) return wrongType(node, path + key, "a mapping or a list of mappings");
    for (const auto& item : node) {
      if (item.IsNull()) {
        out.emplace_back(YAML::NodeType::Map);
      } else if (item.IsMap()) {
        visit(item, schema, display + key + "[" + std::to_string(out.size()) + "].");
        out.push_back(item);
      } else {
        return wrongType(item, path + key + "[]", "a mapping");
      }
    }
    return out;
  }

  // The keys of every mapping read that were never asked for, in the order
  // the mappings were read and the keys stand in them.
  std::vector<UnknownKey> Unknown() const {
    std::vector<UnknownKey> out;
    for (const auto& v : visited_) {
      const auto asked = asked_.find(v.schemaPath);
      for (auto it = v.map.begin(); it != v.map.end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
        if (asked != asked_.end() && asked->second.contains(key)) continue;
        const YAML::Mark mark = it->first.Mark();
        out.push_back(UnknownKey{v.displayPath + key, mark.is_null() ? 0 : mark.line + 1});
      }
    }
    return out;
  }

 private:
  struct Visited {
    YAML::Node map;
    std::string schemaPath;
    std::string displayPath;
  };

  YAML::Node ask(const YAML::Node& map, const char* key, const std::string& path) {
    asked_[path].insert(key);
    return map[key];
  }
  void visit(const YAML::Node& map, std::string schemaPath, std::string displayPath) {
    if (map.IsMap()) visited_.push_back({map, std::move(schemaPath), std::move(displayPath)});
  }

  std::map<std::string, std::set<std::string>> asked_;
  std::vector<Visited> visited_;

  static std::unexpected<base::Error> notUTF8(const YAML::Node& node, const std::string& field) {
    return base::Fail(lineOf(node) + field + ": " + base::Quote(node.Scalar()) +
                      " is not valid UTF-8");
  }
  static std::unexpected<base::Error> wrongType(const YAML::Node& node, const std::string& field,
                                                std::string_view want) {
    std::string found(kindName(node));
    if (node.IsScalar()) found = base::Quote(node.Scalar());
    return base::Fail(lineOf(node) + field + ": cannot use " + found + " as " + std::string(want));
  }
};

// domains[].dkim: one key as a mapping, or a list of them. display is
// where the domain's entry stands in the file ("domains[2].").
base::Status decodeDKIM(Decoder& d, const YAML::Node& domain, const std::string& display,
                        std::vector<DKIMKeyYAML>& out) {
  auto keys = d.Blocks(domain, "dkim", "domains[].", display);
  if (!keys) return std::unexpected(keys.error());
  const std::string p = "domains[].dkim.";
  for (const auto& key : *keys) {
    DKIMKeyYAML v;
    if (auto st = d.String(key, "selector", p, v.Selector); !st) return st;
    if (auto st = d.String(key, "key_file", p, v.KeyFile); !st) return st;
    if (auto st = d.String(key, "algorithm", p, v.Algorithm); !st) return st;
    if (auto st = d.Bool(key, "retired", p, v.Retired); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

#define TRY(expr)                                   \
  do {                                              \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

base::Status decodeRoot(const YAML::Node& doc, Root& root, std::vector<UnknownKey>* unknown) {
  Decoder d(doc);
  {
    auto s = d.Section(doc, "server", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "server.";
    ServerYAML& v = root.Server;
    TRY(d.String(*s, "hostname", p, v.Hostname));
    TRY(d.String(*s, "listen", p, v.Listen));
    TRY(d.String(*s, "submission_listen", p, v.SubmissionListen));
    TRY(d.String(*s, "smtps_listen", p, v.SmtpsListen));
    TRY(d.String(*s, "queue_path", p, v.QueuePath));
    TRY(d.String(*s, "data_path", p, v.DataPath));
    TRY(d.Int(*s, "max_message_size", p, v.MaxMessageSize));
    TRY(d.Int(*s, "concurrency", p, v.Concurrency));
    TRY(d.String(*s, "qmgr_scan_interval", p, v.QMGRScanInterval));
    TRY(d.String(*s, "max_queue_lifetime", p, v.MaxQueueLifetime));
    TRY(d.Bool(*s, "relay_allowed", p, v.RelayAllowed));
    TRY(d.Bool(*s, "dev_mode", p, v.DevMode));
    TRY(d.OptionalBool(*s, "submission_auth", p, v.SubmissionAuth));
    TRY(d.OptionalBool(*s, "trace_headers", p, v.TraceHeaders));
    TRY(d.OptionalBool(*s, "smtp_extensions", p, v.SMTPExtensions));
    TRY(d.Bool(*s, "queue_admin", p, v.QueueAdmin));
    TRY(d.String(*s, "outbound_tls", p, v.OutboundTLS));
    TRY(d.OptionalBool(*s, "bounce_notices", p, v.BounceNotices));
    TRY(d.OptionalBool(*s, "metrics", p, v.Metrics));
    TRY(d.OptionalBool(*s, "deliver_at_once", p, v.DeliverAtOnce));
    TRY(d.String(*s, "mailbox_format", p, v.MailboxFormat));
    TRY(d.String(*s, "imap_passwd_file", p, v.IMAPPasswdFile));
  }
  {
    auto s = d.Section(doc, "tls", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "tls.";
    TLSYAML& v = root.TLS;
    TRY(d.Bool(*s, "enabled", p, v.Enabled));
    TRY(d.String(*s, "mode", p, v.Mode));
    TRY(d.String(*s, "cert_file", p, v.CertFile));
    TRY(d.String(*s, "key_file", p, v.KeyFile));
    TRY(d.Bool(*s, "reload_on_change", p, v.ReloadOnChange));
    TRY(d.String(*s, "reload_poll_interval", p, v.ReloadPollInterval));
    TRY(d.Bool(*s, "auto_tls", p, v.AutoTLS));
    TRY(d.String(*s, "email", p, v.Email));
    TRY(d.String(*s, "directory_url", p, v.DirectoryURL));
    TRY(d.Bool(*s, "staging", p, v.Staging));
    TRY(d.String(*s, "challenge", p, v.Challenge));
    TRY(d.String(*s, "cert_store", p, v.CertStore));
    TRY(d.Strings(*s, "domains", p, v.Domains));
    TRY(d.String(*s, "acme_http_listen", p, v.ACMEHTTPListen));
  }
  {
    auto s = d.Section(doc, "dev_mode", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "dev_mode.";
    DevModeBlockYAML& v = root.DevMode;
    TRY(d.Bool(*s, "enabled", p, v.Enabled));
    TRY(d.String(*s, "smtp_listen", p, v.SmtpListen));
    TRY(d.String(*s, "http_listen", p, v.HTTPListen));
    TRY(d.Bool(*s, "disable_real_outbound", p, v.DisableRealOutbound));
    TRY(d.Bool(*s, "allow_real_outbound", p, v.AllowRealOutbound));
    TRY(d.Bool(*s, "seed_demo_data", p, v.SeedDemoData));
    TRY(d.Strings(*s, "demo_domains", p, v.DemoDomains));
  }
  {
    auto s = d.Section(doc, "admin", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "admin.";
    AdminYAML& v = root.Admin;
    TRY(d.Bool(*s, "enabled", p, v.Enabled));
    TRY(d.String(*s, "listen_http", p, v.ListenHTTP));
    TRY(d.String(*s, "listen_https", p, v.ListenHTTPS));
    TRY(d.Strings(*s, "base_hosts", p, v.BaseHosts));
    TRY(d.String(*s, "username", p, v.Username));
    TRY(d.String(*s, "password_hash", p, v.PasswordHash));
  }
  if (d.Has(doc, "relay_host", "")) {
    auto s = d.Section(doc, "relay_host", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "relay_host.";
    RelayHostYAML& v = root.RelayHost.emplace();
    TRY(d.String(*s, "address", p, v.Address));
    TRY(d.String(*s, "tls", p, v.TLS));
    TRY(d.OptionalBool(*s, "tls_verify", p, v.TLSVerify));
    TRY(d.String(*s, "username", p, v.Username));
    TRY(d.String(*s, "password_file", p, v.PasswordFile));
  }
  if (d.Has(doc, "srs", "")) {
    auto s = d.Section(doc, "srs", "");
    if (!s) return std::unexpected(s.error());
    const std::string p = "srs.";
    SRSYAML& v = root.SRS.emplace();
    TRY(d.String(*s, "domain", p, v.Domain));
    TRY(d.String(*s, "secret_file", p, v.SecretFile));
  }
  {
    auto items = d.Items(doc, "domains");
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      DomainYAML v;
      TRY(d.String(item, "name", "domains[].", v.Name));
      TRY(d.Bool(item, "local_delivery", "domains[].", v.LocalDelivery));
      const std::string at = "domains[" + std::to_string(root.Domains.size()) + "].";
      TRY(decodeDKIM(d, item, at, v.DKIM));
      root.Domains.push_back(std::move(v));
    }
  }
  {
    auto items = d.Items(doc, "mailboxes");
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      MailboxYAML v;
      const std::string p = "mailboxes[].";
      TRY(d.String(item, "address", p, v.Address));
      TRY(d.Bool(item, "local_inbox", p, v.LocalInbox));
      TRY(d.Strings(item, "forward_to", p, v.ForwardTo));
      TRY(d.Bool(item, "keep_local_copy", p, v.KeepLocalCopy));
      TRY(d.String(item, "password_hash", p, v.PasswordHash));
      root.Mailboxes.push_back(std::move(v));
    }
  }
  {
    auto items = d.Items(doc, "aliases");
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      AliasYAML v;
      TRY(d.String(item, "address", "aliases[].", v.Address));
      TRY(d.Strings(item, "destinations", "aliases[].", v.Destinations));
      root.Aliases.push_back(std::move(v));
    }
  }
  if (unknown != nullptr) *unknown = d.Unknown();
  return {};
}

#undef TRY

// ---- writing ----

bool isReservedPlain(std::string_view text) {
  static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false",
                                       "null"};
  const std::string lower = base::ToLower(text);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Plain only for a conservative set of texts that every YAML reader takes as
// that same string: host names, addresses, user names. Everything else
// (empty, leading digits or dots, blanks, indicators, words like "no") is
// double-quoted.
bool canBePlain(std::string_view text) {
  if (text.empty() || isReservedPlain(text)) return false;
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
        first == '/')) {
    return false;
  }
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '/' || c == '@' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quoteYAML(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = 1;
      const int rune = base::DecodeRune(text, i, len);
      if (rune == 0x85 || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
        // Line breaks and the byte-order mark a reader would fold or drop.
        static const char kHexLower[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(rune >> shift) & 15];
      } else if (rune >= 0) {
        out.append(text.substr(i, len));
      } else {
        // Not UTF-8: the byte becomes the code point of the same value, the
        // closest a YAML text can come.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

class Encoder {
 public:
  explicit Encoder(int step) : step_(step) {}

  void Key(int indent, std::string_view key) { pad(indent) += std::string(key) + ":\n"; }
  void String(int indent, std::string_view key, std::string_view value) {
    pad(indent) += std::string(key) + ": " + scalar(value) + "\n";
  }
  void Bool(int indent, std::string_view key, bool value) {
    pad(indent) += std::string(key) + (value ? ": true\n" : ": false\n");
  }
  void Int(int indent, std::string_view key, int64_t value) {
    pad(indent) += std::string(key) + ": " + std::to_string(value) + "\n";
  }
  void Strings(int indent, std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
      pad(indent) += std::string(key) + ": []\n";
      return;
    }
    pad(indent) += std::string(key) + ":\n";
    for (const auto& v : values) pad(indent + step_) += "- " + scalar(v) + "\n";
  }
  // The first key of a sequence item: "- key: value" at indent.
  void ItemStart(int indent) { pad(indent) += "- "; pending_item_ = true; }
  void EmptyList(std::string_view key) { out_ += std::string(key) + ": []\n"; }

  std::string Take() { return std::move(out_); }

 private:
  static std::string scalar(std::string_view v) {
    return canBePlain(v) ? std::string(v) : quoteYAML(v);
  }
  std::string& pad(int indent) {
    if (pending_item_) {
      pending_item_ = false;  // the "- " already stands in for the indent
    } else {
      out_.append(static_cast<size_t>(indent), ' ');
    }
    return out_;
  }

  int step_;
  std::string out_;
  bool pending_item_ = false;
};

}  // namespace

base::Result<Root> ParseYAML(std::string_view text, std::vector<UnknownKey>* unknown) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    Root root;
    if (!doc.IsDefined() || doc.IsNull()) return root;
    if (!doc.IsMap()) {
      return base::Fail(lineOf(doc) + "the document must be a mapping, found " +
                        std::string(kindName(doc)));
    }
    size_t visits = 0;
    if (auto st = checkDuplicateKeys(doc, 0, visits); !st) return std::unexpected(st.error());
    if (auto st = decodeRoot(doc, root, unknown); !st) return std::unexpected(st.error());
    return root;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(e.msg);
    return base::Fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string EncodeYAML(const Root& root, int indent) {
  if (indent < 1) indent = 2;
  // Section keys one step in; a list item's "- " one step in and its keys
  // two columns further, where the "- " leaves them.
  const int in1 = indent;
  const int item = indent + 2;
  Encoder e(indent);
  e.Key(0, "server");
  const ServerYAML& s = root.Server;
  e.String(in1, "hostname", s.Hostname);
  e.String(in1, "listen", s.Listen);
  e.String(in1, "submission_listen", s.SubmissionListen);
  e.String(in1, "smtps_listen", s.SmtpsListen);
  e.String(in1, "queue_path", s.QueuePath);
  e.String(in1, "data_path", s.DataPath);
  e.Int(in1, "max_message_size", s.MaxMessageSize);
  e.Int(in1, "concurrency", s.Concurrency);
  e.String(in1, "qmgr_scan_interval", s.QMGRScanInterval);
  // Optional: a file that never set it saves exactly as before.
  if (!s.MaxQueueLifetime.empty()) e.String(in1, "max_queue_lifetime", s.MaxQueueLifetime);
  e.Bool(in1, "relay_allowed", s.RelayAllowed);
  e.Bool(in1, "dev_mode", s.DevMode);
  if (s.SubmissionAuth) e.Bool(in1, "submission_auth", *s.SubmissionAuth);
  if (s.TraceHeaders) e.Bool(in1, "trace_headers", *s.TraceHeaders);
  if (s.SMTPExtensions) e.Bool(in1, "smtp_extensions", *s.SMTPExtensions);
  if (s.QueueAdmin) e.Bool(in1, "queue_admin", true);  // optional, like max_queue_lifetime
  // Optional keys: a file that never set them saves exactly as before.
  if (!s.OutboundTLS.empty()) e.String(in1, "outbound_tls", s.OutboundTLS);
  if (s.BounceNotices) e.Bool(in1, "bounce_notices", *s.BounceNotices);
  if (s.Metrics) e.Bool(in1, "metrics", *s.Metrics);
  if (s.DeliverAtOnce) e.Bool(in1, "deliver_at_once", *s.DeliverAtOnce);
  if (!s.MailboxFormat.empty()) e.String(in1, "mailbox_format", s.MailboxFormat);
  if (!s.IMAPPasswdFile.empty()) e.String(in1, "imap_passwd_file", s.IMAPPasswdFile);

  e.Key(0, "tls");
  const TLSYAML& t = root.TLS;
  e.Bool(in1, "enabled", t.Enabled);
  e.String(in1, "mode", t.Mode);
  e.String(in1, "cert_file", t.CertFile);
  e.String(in1, "key_file", t.KeyFile);
  e.Bool(in1, "reload_on_change", t.ReloadOnChange);
  e.String(in1, "reload_poll_interval", t.ReloadPollInterval);
  e.Bool(in1, "auto_tls", t.AutoTLS);
  e.String(in1, "email", t.Email);
  e.String(in1, "directory_url", t.DirectoryURL);
  e.Bool(in1, "staging", t.Staging);
  e.String(in1, "challenge", t.Challenge);
  e.String(in1, "cert_store", t.CertStore);
  e.Strings(in1, "domains", t.Domains);
  e.String(in1, "acme_http_listen", t.ACMEHTTPListen);

  e.Key(0, "dev_mode");
  const DevModeBlockYAML& d = root.DevMode;
  e.Bool(in1, "enabled", d.Enabled);
  e.String(in1, "smtp_listen", d.SmtpListen);
  e.String(in1, "http_listen", d.HTTPListen);
  e.Bool(in1, "disable_real_outbound", d.DisableRealOutbound);
  e.Bool(in1, "allow_real_outbound", d.AllowRealOutbound);
  e.Bool(in1, "seed_demo_data", d.SeedDemoData);
  e.Strings(in1, "demo_domains", d.DemoDomains);

  e.Key(0, "admin");
  const AdminYAML& a = root.Admin;
  e.Bool(in1, "enabled", a.Enabled);
  e.String(in1, "listen_http", a.ListenHTTP);
  e.String(in1, "listen_https", a.ListenHTTPS);
  e.Strings(in1, "base_hosts", a.BaseHosts);
  e.String(in1, "username", a.Username);
  e.String(in1, "password_hash", a.PasswordHash);

  // Optional blocks, each key only when set: a file without them saves as it was.
  if (root.RelayHost) {
    const RelayHostYAML& r = *root.RelayHost;
    e.Key(0, "relay_host");
    e.String(in1, "address", r.Address);
    if (!r.TLS.empty()) e.String(in1, "tls", r.TLS);
    if (r.TLSVerify) e.Bool(in1, "tls_verify", *r.TLSVerify);
    if (!r.Username.empty()) e.String(in1, "username", r.Username);
    if (!r.PasswordFile.empty()) e.String(in1, "password_file", r.PasswordFile);
  }
  if (root.SRS) {
    e.Key(0, "srs");
    e.String(in1, "domain", root.SRS->Domain);
    e.String(in1, "secret_file", root.SRS->SecretFile);
  }

  if (root.Domains.empty()) {
    e.EmptyList("domains");
  } else {
    e.Key(0, "domains");
    for (const auto& dom : root.Domains) {
      e.ItemStart(in1);
      e.String(item, "name", dom.Name);
      e.Bool(item, "local_delivery", dom.LocalDelivery);
      if (dom.DKIM.empty()) continue;
      // One key reads best as a mapping; a list only when there are more.
      e.Key(item, "dkim");
      const bool list = dom.DKIM.size() > 1;
      const int keyIndent = list ? item + indent + 2 : item + indent;
      for (const auto& key : dom.DKIM) {
        if (list) e.ItemStart(item + indent);
        e.String(keyIndent, "selector", key.Selector);
        e.String(keyIndent, "key_file", key.KeyFile);
        if (!key.Algorithm.empty()) e.String(keyIndent, "algorithm", key.Algorithm);
        if (key.Retired) e.Bool(keyIndent, "retired", true);
      }
    }
  }
  if (root.Mailboxes.empty()) {
    e.EmptyList("mailboxes");
  } else {
    e.Key(0, "mailboxes");
    for (const auto& mb : root.Mailboxes) {
      e.ItemStart(in1);
      e.String(item, "address", mb.Address);
      e.Bool(item, "local_inbox", mb.LocalInbox);
      e.Strings(item, "forward_to", mb.ForwardTo);
      e.Bool(item, "keep_local_copy", mb.KeepLocalCopy);
      if (!mb.PasswordHash.empty()) e.String(item, "password_hash", mb.PasswordHash);
    }
  }
  if (root.Aliases.empty()) {
    e.EmptyList("aliases");
  } else {
    e.Key(0, "aliases");
    for (const auto& al : root.Aliases) {
      e.ItemStart(in1);
      e.String(item, "address", al.Address);
      e.Strings(item, "destinations", al.Destinations);
    }
  }
  return e.Take();
}

}  // namespace postern::config
