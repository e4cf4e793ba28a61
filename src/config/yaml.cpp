// Reading and writing the YAML document, both driven by one table of keys
// per section (a key cannot be read but not saved). Reading maps the keys
// onto Root, refuses a key given twice in one mapping and values of the
// wrong type, and reports the keys it never asked for (otherwise ignored);
// writing emits the keys in table order (two-space indentation unless asked
// otherwise), optional ones only when set, quoting strings wherever plain
// YAML would read them differently. yaml-cpp exceptions never leave this file.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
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

// ---- the schema ----

// Each section's keys once, in the order they are written: the one list
// both reading and writing walk, so a key cannot be read but not saved.
enum class Written {
  Always,
  // Only when the file set it (a non-empty string, a set optional, a true
  // switch): a file that never had the key saves exactly as before.
  WhenSet,
};

template <class Section>
struct Field {
  const char* key;
  std::variant<std::string Section::*, bool Section::*, std::optional<bool> Section::*,
               int64_t Section::*, std::vector<std::string> Section::*>
      member;
  Written written = Written::Always;
};

const Field<ServerYAML> kServer[] = {
    {"hostname", &ServerYAML::Hostname},
    {"listen", &ServerYAML::Listen},
    {"submission_listen", &ServerYAML::SubmissionListen},
    {"smtps_listen", &ServerYAML::SmtpsListen},
    {"queue_path", &ServerYAML::QueuePath},
    {"data_path", &ServerYAML::DataPath},
    {"max_message_size", &ServerYAML::MaxMessageSize},
    {"concurrency", &ServerYAML::Concurrency},
    {"qmgr_scan_interval", &ServerYAML::QMGRScanInterval},
    {"max_queue_lifetime", &ServerYAML::MaxQueueLifetime, Written::WhenSet},
    {"relay_allowed", &ServerYAML::RelayAllowed},
    {"dev_mode", &ServerYAML::DevMode},
    {"submission_auth", &ServerYAML::SubmissionAuth, Written::WhenSet},
    {"trace_headers", &ServerYAML::TraceHeaders, Written::WhenSet},
    {"smtp_extensions", &ServerYAML::SMTPExtensions, Written::WhenSet},
    {"queue_admin", &ServerYAML::QueueAdmin, Written::WhenSet},
    {"outbound_tls", &ServerYAML::OutboundTLS, Written::WhenSet},
    {"bounce_notices", &ServerYAML::BounceNotices, Written::WhenSet},
    {"metrics", &ServerYAML::Metrics, Written::WhenSet},
    {"deliver_at_once", &ServerYAML::DeliverAtOnce, Written::WhenSet},
    {"mailbox_format", &ServerYAML::MailboxFormat, Written::WhenSet},
    {"imap_passwd_file", &ServerYAML::IMAPPasswdFile, Written::WhenSet},
    {"unified_log", &ServerYAML::UnifiedLog, Written::WhenSet},
};

const Field<TLSYAML> kTLS[] = {
    {"enabled", &TLSYAML::Enabled},
    {"mode", &TLSYAML::Mode},
    {"cert_file", &TLSYAML::CertFile},
    {"key_file", &TLSYAML::KeyFile},
    {"reload_on_change", &TLSYAML::ReloadOnChange},
    {"reload_poll_interval", &TLSYAML::ReloadPollInterval},
    {"auto_tls", &TLSYAML::AutoTLS},
    {"email", &TLSYAML::Email},
    {"directory_url", &TLSYAML::DirectoryURL},
    {"staging", &TLSYAML::Staging},
    {"challenge", &TLSYAML::Challenge},
    {"cert_store", &TLSYAML::CertStore},
    {"domains", &TLSYAML::Domains},
    {"acme_http_listen", &TLSYAML::ACMEHTTPListen},
};

const Field<DevModeBlockYAML> kDevMode[] = {
    {"enabled", &DevModeBlockYAML::Enabled},
    {"smtp_listen", &DevModeBlockYAML::SmtpListen},
    {"http_listen", &DevModeBlockYAML::HTTPListen},
    {"disable_real_outbound", &DevModeBlockYAML::DisableRealOutbound},
    {"allow_real_outbound", &DevModeBlockYAML::AllowRealOutbound},
    {"seed_demo_data", &DevModeBlockYAML::SeedDemoData},
    {"demo_domains", &DevModeBlockYAML::DemoDomains},
};

const Field<AdminYAML> kAdmin[] = {
    {"enabled", &AdminYAML::Enabled},
    {"listen_http", &AdminYAML::ListenHTTP},
    {"listen_https", &AdminYAML::ListenHTTPS},
    {"base_hosts", &AdminYAML::BaseHosts},
    {"username", &AdminYAML::Username},
    {"password_hash", &AdminYAML::PasswordHash},
};

// Optional blocks: present only when the file has them.
const Field<RelayHostYAML> kRelayHost[] = {
    {"address", &RelayHostYAML::Address},
    {"tls", &RelayHostYAML::TLS, Written::WhenSet},
    {"tls_verify", &RelayHostYAML::TLSVerify, Written::WhenSet},
    {"username", &RelayHostYAML::Username, Written::WhenSet},
    {"password_file", &RelayHostYAML::PasswordFile, Written::WhenSet},
};

const Field<SRSYAML> kSRS[] = {
    {"domain", &SRSYAML::Domain},
    {"secret_file", &SRSYAML::SecretFile},
};

const Field<SpamFilterYAML> kSpamFilter[] = {
    {"rspamd_url", &SpamFilterYAML::RspamdURL},
    {"timeout", &SpamFilterYAML::Timeout, Written::WhenSet},
    {"on_error", &SpamFilterYAML::OnError, Written::WhenSet},
    {"skip_authenticated", &SpamFilterYAML::SkipAuthenticated, Written::WhenSet},
};

// List items.
const Field<DomainYAML> kDomain[] = {
    {"name", &DomainYAML::Name},
    {"local_delivery", &DomainYAML::LocalDelivery},
};

const Field<DKIMKeyYAML> kDKIMKey[] = {
    {"selector", &DKIMKeyYAML::Selector},
    {"key_file", &DKIMKeyYAML::KeyFile},
    {"algorithm", &DKIMKeyYAML::Algorithm, Written::WhenSet},
    {"retired", &DKIMKeyYAML::Retired, Written::WhenSet},
    {"pending", &DKIMKeyYAML::Pending, Written::WhenSet},
};

const Field<MailboxYAML> kMailbox[] = {
    {"address", &MailboxYAML::Address},
    {"local_inbox", &MailboxYAML::LocalInbox},
    {"forward_to", &MailboxYAML::ForwardTo},
    {"keep_local_copy", &MailboxYAML::KeepLocalCopy},
    {"password_hash", &MailboxYAML::PasswordHash, Written::WhenSet},
};

const Field<AliasYAML> kAlias[] = {
    {"address", &AliasYAML::Address},
    {"destinations", &AliasYAML::Destinations},
};

// ---- reading ----

// Reads every key of fields out of the mapping node (schema path path) into
// section. A value of the wrong type is the result, the first of them; the
// other keys are still asked for, so that none is taken for unknown.
template <class Section, size_t N>
base::Status decodeFields(Decoder& d, const YAML::Node& node, const std::string& path,
                          const Field<Section> (&fields)[N], Section& section) {
  base::Status first;
  for (const Field<Section>& f : fields) {
    base::Status st = std::visit(
        [&](auto member) -> base::Status {
          auto& value = section.*member;
          using Value = std::remove_reference_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            return d.String(node, f.key, path, value);
          } else if constexpr (std::is_same_v<Value, bool>) {
            return d.Bool(node, f.key, path, value);
          } else if constexpr (std::is_same_v<Value, std::optional<bool>>) {
            return d.OptionalBool(node, f.key, path, value);
          } else if constexpr (std::is_same_v<Value, int64_t>) {
            return d.Int(node, f.key, path, value);
          } else {
            return d.Strings(node, f.key, path, value);
          }
        },
        f.member);
    if (first && !st) first = std::move(st);
  }
  return first;
}

// A section of the root: a mapping under key.
template <class Section, size_t N>
base::Status decodeSection(Decoder& d, const YAML::Node& doc, const char* key,
                           const Field<Section> (&fields)[N], Section& section) {
  auto node = d.Section(doc, key, "");
  if (!node) return std::unexpected(node.error());
  return decodeFields(d, *node, std::string(key) + ".", fields, section);
}

// An optional block of the root: read only when the file has it.
template <class Section, size_t N>
base::Status decodeBlock(Decoder& d, const YAML::Node& doc, const char* key,
                         const Field<Section> (&fields)[N], std::optional<Section>& block) {
  if (!d.Has(doc, key, "")) return {};
  return decodeSection(d, doc, key, fields, block.emplace());
}

// A list of mappings at key; each item is read by fields, then by more
// (for what lies below an item).
template <class Item, size_t N, class More>
base::Status decodeList(Decoder& d, const YAML::Node& doc, const char* key,
                        const Field<Item> (&fields)[N], std::vector<Item>& out, More more) {
  auto items = d.Items(doc, key);
  if (!items) return std::unexpected(items.error());
  const std::string path = std::string(key) + "[].";
  base::Status first;
  for (const auto& node : *items) {
    Item item;
    base::Status st = decodeFields(d, node, path, fields, item);
    if (base::Status below = more(node, item); st && !below) st = std::move(below);
    if (first && !st) first = std::move(st);
    out.push_back(std::move(item));
  }
  return first;
}

// domains[].dkim: one key as a mapping, or a list of them. display is
// where the domain's entry stands in the file ("domains[2].").
base::Status decodeDKIM(Decoder& d, const YAML::Node& domain, const std::string& display,
                        std::vector<DKIMKeyYAML>& out) {
  auto keys = d.Blocks(domain, "dkim", "domains[].", display);
  if (!keys) return std::unexpected(keys.error());
  base::Status first;
  for (const auto& node : *keys) {
    DKIMKeyYAML key;
    if (auto st = decodeFields(d, node, "domains[].dkim.", kDKIMKey, key); first && !st) {
      first = std::move(st);
    }
    out.push_back(std::move(key));
  }
  return first;
}

// Every section is read even after one failed, so that the unknown keys of
// the whole document are listed with the first failure: a misspelt key is
// often the very reason another one is missing.
base::Status decodeRoot(const YAML::Node& doc, Root& root, std::vector<UnknownKey>* unknown) {
  Decoder d(doc);
  const auto none = [](const YAML::Node&, auto&) { return base::Status{}; };
  base::Status first;
  const auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  keep(decodeSection(d, doc, "server", kServer, root.Server));
  keep(decodeSection(d, doc, "tls", kTLS, root.TLS));
  keep(decodeSection(d, doc, "dev_mode", kDevMode, root.DevMode));
  keep(decodeSection(d, doc, "admin", kAdmin, root.Admin));
  keep(decodeBlock(d, doc, "relay_host", kRelayHost, root.RelayHost));
  keep(decodeBlock(d, doc, "srs", kSRS, root.SRS));
  keep(decodeBlock(d, doc, "spam_filter", kSpamFilter, root.SpamFilter));
  keep(decodeCatcherKeys(doc, root.Catcher, [&](const char* key) { return d.Has(doc, key, ""); }));
  keep(decodeList(d, doc, "domains", kDomain, root.Domains,
                  [&](const YAML::Node& node, DomainYAML& domain) {
                    const std::string at = "domains[" + std::to_string(root.Domains.size()) + "].";
                    return decodeDKIM(d, node, at, domain.DKIM);
                  }));
  keep(decodeList(d, doc, "mailboxes", kMailbox, root.Mailboxes, none));
  keep(decodeList(d, doc, "aliases", kAlias, root.Aliases, none));
  if (unknown != nullptr) *unknown = d.Unknown();
  return first;
}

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

// Writes the keys of fields at indent, each WhenSet key only when set.
template <class Section, size_t N>
void encodeFields(Encoder& e, int indent, const Field<Section> (&fields)[N],
                  const Section& section) {
  for (const Field<Section>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = section.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          const bool set = f.written == Written::Always;
          if constexpr (std::is_same_v<Value, std::string>) {
            if (set || !value.empty()) e.String(indent, f.key, value);
          } else if constexpr (std::is_same_v<Value, bool>) {
            if (set || value) e.Bool(indent, f.key, value);
          } else if constexpr (std::is_same_v<Value, std::optional<bool>>) {
            if (value) e.Bool(indent, f.key, *value);
          } else if constexpr (std::is_same_v<Value, int64_t>) {
            e.Int(indent, f.key, value);
          } else {
            e.Strings(indent, f.key, value);
          }
        },
        f.member);
  }
}

// A list of mappings under key, or "key: []"; more writes what lies below
// an item after its own keys.
template <class Item, size_t N, class More>
void encodeList(Encoder& e, const char* key, int indent, const Field<Item> (&fields)[N],
                const std::vector<Item>& items, More more) {
  if (items.empty()) {
    e.EmptyList(key);
    return;
  }
  e.Key(0, key);
  for (const Item& item : items) {
    e.ItemStart(indent);
    // An item's keys stand two columns further, where its "- " leaves them.
    encodeFields(e, indent + 2, fields, item);
    more(item);
  }
}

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
  const int item = indent + 2;
  Encoder e(indent);
  e.Key(0, "server");
  encodeFields(e, indent, kServer, root.Server);
  e.Key(0, "tls");
  encodeFields(e, indent, kTLS, root.TLS);
  e.Key(0, "dev_mode");
  encodeFields(e, indent, kDevMode, root.DevMode);
  e.Key(0, "admin");
  encodeFields(e, indent, kAdmin, root.Admin);
  // Optional blocks: a file without them saves as it was.
  if (root.RelayHost) {
    e.Key(0, "relay_host");
    encodeFields(e, indent, kRelayHost, *root.RelayHost);
  }
  if (root.SRS) {
    e.Key(0, "srs");
    encodeFields(e, indent, kSRS, *root.SRS);
  }
  if (root.SpamFilter) {
    e.Key(0, "spam_filter");
    encodeFields(e, indent, kSpamFilter, *root.SpamFilter);
  }
  encodeList(e, "domains", indent, kDomain, root.Domains, [&](const DomainYAML& dom) {
    if (dom.DKIM.empty()) return;
    // One key reads best as a mapping; a list only when there are more.
    e.Key(item, "dkim");
    const bool list = dom.DKIM.size() > 1;
    for (const auto& key : dom.DKIM) {
      if (list) e.ItemStart(item + indent);
      encodeFields(e, list ? item + indent + 2 : item + indent, kDKIMKey, key);
    }
  });
  const auto none = [](const auto&) {};
  encodeList(e, "mailboxes", indent, kMailbox, root.Mailboxes, none);
  encodeList(e, "aliases", indent, kAlias, root.Aliases, none);
  return e.Take() + encodeCatcherKeys(root.Catcher, indent);
}

}  // namespace postern::config
