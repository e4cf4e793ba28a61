// The optional destinations block: read from and written to the document,
// checked, compiled. Absent: nothing is read, written or compiled, so a
// file without it loads and saves as before. Errors name the key.
#include "config/destinations_keys.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/quote.h"

namespace postern::config {

namespace {

std::string lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

// Returns the bare std::unexpected so that the Status-returning readers can pass it straight on. A
// list or mapping has no single text to quote, hence the fixed words for non-scalars.
std::unexpected<base::Error> wrongType(const YAML::Node& node, const std::string& field,
                                       std::string_view want) {
  const std::string found = node.IsScalar() ? base::Quote(node.Scalar()) : "a non-scalar";
  return base::Fail(lineOf(node) + field + ": cannot use " + found + " as " + std::string(want));
}

// One mapping's reader: every key asked for is remembered, and what the
// mapping holds beyond them is reported as unknown.
class Reader {
 public:
  Reader(const YAML::Node& map, std::string path) : map_(map), path_(std::move(path)) {}

  // Records the key whether or not the mapping holds it. All reads must go through here and come
  // before Unknown, otherwise a key the block does know would be reported as unknown.
  YAML::Node Ask(const char* key) {
    asked_.insert(key);
    return map_[key];
  }
  // A missing or null value leaves out as it was and counts as success. Any scalar is taken as its
  // text, so an unquoted number is accepted here and judged later, when the block is compiled.
  base::Status String(const char* key, std::string& out) {
    const YAML::Node node = Ask(key);
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsScalar()) return wrongType(node, path_ + key, "a string");
    out = node.Scalar();
    return {};
  }
  base::Status Strings(const char* key, std::vector<std::string>& out) {
    const YAML::Node node = Ask(key);
    if (!node.IsDefined() || node.IsNull()) return {};
    // One bare scalar stands for a list of one, so "mx: example.net" reads the same as "mx:
    // [example.net]".
    if (node.IsScalar()) {
      out.push_back(node.Scalar());
      return {};
    }
    if (!node.IsSequence()) return wrongType(node, path_ + key, "a list of strings");
    for (const auto& item : node) {
      // A null item is not a scalar and is refused too. Items read before the bad one stay in out,
      // so the caller must rely on the returned status and not on the list.
      if (!item.IsScalar()) return wrongType(item, path_ + key + "[]", "a string");
      out.push_back(item.Scalar());
    }
    return {};
  }
  base::Status Int(const char* key, std::optional<int64_t>& out) {
    const YAML::Node node = Ask(key);
    if (!node.IsDefined() || node.IsNull()) return {};
    int64_t value = 0;
    // yaml-cpp gives the tag "?" to plain, untagged scalars. Testing it refuses a quoted "20",
    // which the conversion alone would accept as the number 20.
    if (!node.IsScalar() || node.Tag() != "?" || !YAML::convert<int64_t>::decode(node, value)) {
      return wrongType(node, path_ + key, "an integer");
    }
    out = value;
    return {};
  }
  base::Status Bool(const char* key, std::optional<bool>& out) {
    const YAML::Node node = Ask(key);
    if (!node.IsDefined() || node.IsNull()) return {};
    bool value = false;
    // The same tag test as in Int: a plain yes or true converts, while a quoted "true" is a string
    // and is refused.
    if (!node.IsScalar() || node.Tag() != "?" || !YAML::convert<bool>::decode(node, value)) {
      return wrongType(node, path_ + key, "a boolean");
    }
    out = value;
    return {};
  }
  void Unknown(std::vector<UnknownKey>& out) const {
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
      if (asked_.contains(key)) continue;
      const YAML::Mark mark = it->first.Mark();
      out.push_back(UnknownKey{path_ + key, mark.is_null() ? 0 : mark.line + 1});
    }
  }

 private:
  YAML::Node map_;
  std::string path_;
  std::set<std::string> asked_;
};

// path must end in a dot, because key names are appended to it directly; the wrong-type message
// cuts that dot off again. A null node is accepted and leaves every limit unset, so an empty
// receivers item passes here and fails in compileBlock for its missing name.
base::Status decodeLimits(const YAML::Node& node, const std::string& path, bool receiver,
                          DestinationLimitsYAML& out, std::vector<UnknownKey>& unknown) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return wrongType(node, path.substr(0, path.size() - 1), "a mapping");
  Reader r(node, path);
  base::Status first;
  // Only the first error is kept, but reading goes on, so that the later keys are still asked for
  // and Unknown does not list them by mistake.
  const auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  // The defaults never ask for these three keys, so a "domains" written under defaults ends up
  // among the unknown keys.
  if (receiver) {
    keep(r.String("name", out.Name));
    keep(r.Strings("domains", out.Domains));
    keep(r.Strings("mx", out.MX));
  }
  keep(r.Int("concurrency", out.Concurrency));
  keep(r.String("min_delay", out.MinDelay));
  keep(r.Int("recipients_per_transaction", out.RecipientsPerTransaction));
  keep(r.String("probe_interval", out.ProbeInterval));
  keep(r.String("recovery", out.Recovery));
  r.Unknown(unknown);
  return first;
}

// Plain only for what every YAML reader takes as that same string (names,
// domains, durations); anything else double-quoted.
std::string scalar(std::string_view text) {
  // Starting with a letter or underscore rules out anything that could be read back as a number. A
  // duration such as 2s therefore comes out as "2s" in double quotes.
  bool plain = !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') ||
                                 (text[0] >= 'A' && text[0] <= 'Z') || text[0] == '_');
  for (const char c : text) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-');
  }
  const std::string lower = base::ToLower(text);
  // These words pass the character test but many YAML readers take them as booleans or null. The
  // comparison is in lower case, so a receiver named No is quoted as well.
  for (const char* w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}) {
    if (lower == w) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  static const char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the control-character test
    // and index kHex out of range. As unsigned values they fall through to the last branch, and
    // UTF-8 text is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      // Two hex digits, high half first: a newline is 10, so 10 >> 4 gives 0 and 10 & 15 gives A,
      // written as \x0A.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// With firstInItem the caller has already written the indent and "- ", so the first key follows on
// that line and later keys get the full indent. Unset values are left out, which keeps them
// distinct from values that equal a default.
void encodeLimits(std::string& out, int indent, bool firstInItem,
                  const DestinationLimitsYAML& l) {
  bool pendingItem = firstInItem;
  const auto line = [&](std::string_view key, const std::string& value) {
    if (pendingItem) {
      pendingItem = false;  // "- " already stands in for the indent
    } else {
      out.append(static_cast<size_t>(indent), ' ');
    }
    out.append(key).append(value).append("\n");
  };
  const auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::string v = "[";
    for (size_t i = 0; i < items.size(); ++i) v += (i ? ", " : "") + scalar(items[i]);
    line(key, v + "]");
  };
  if (!l.Name.empty()) line("name: ", scalar(l.Name));
  list("domains: ", l.Domains);
  list("mx: ", l.MX);
  if (l.Concurrency) line("concurrency: ", std::to_string(*l.Concurrency));
  if (!l.MinDelay.empty()) line("min_delay: ", scalar(l.MinDelay));
  if (l.RecipientsPerTransaction) {
    line("recipients_per_transaction: ", std::to_string(*l.RecipientsPerTransaction));
  }
  if (!l.ProbeInterval.empty()) line("probe_interval: ", scalar(l.ProbeInterval));
  if (!l.Recovery.empty()) line("recovery: ", scalar(l.Recovery));
  // Still pending means that no key was written. The braces keep the list item an empty mapping
  // instead of a null.
  if (pendingItem) out += "{}\n";
}

// Here path is the full key name without a trailing dot. Surrounding blanks are ignored for
// parsing, but the message quotes the text as it was written. Zero passes only when positive is
// false.
base::Result<base::Duration> duration(const std::string& path, const std::string& text,
                                      bool positive) {
  auto parsed = base::ParseDuration(base::TrimSpace(text));
  if (!parsed) return base::FailWrap(path + ": ", parsed.error());
  if (*parsed < base::Duration::zero() || (positive && *parsed == base::Duration::zero())) {
    return base::Fail(path + ": " + base::Quote(text) +
                      (positive ? " must be positive" : " must not be negative"));
  }
  return *parsed;
}

// The limits as written over base (the defaults' values); path names the
// mapping in errors ("destinations.defaults.").
base::Result<DestinationLimits> compileLimits(const DestinationLimitsYAML& y,
                                              const std::string& path, DestinationLimits base) {
  if (y.Concurrency) {
    if (*y.Concurrency < 1) return base::Fail(path + "concurrency must be at least 1");
    base.Concurrency = *y.Concurrency;
  }
  if (y.RecipientsPerTransaction) {
    // RFC 5321 asks every server to take 100; more than a thousand in one
    // transaction is a mistake, not a tuning.
    if (*y.RecipientsPerTransaction < 1 || *y.RecipientsPerTransaction > 1000) {
      return base::Fail(path + "recipients_per_transaction must be between 1 and 1000");
    }
    base.RecipientsPerTransaction = *y.RecipientsPerTransaction;
  }
  // Zero is allowed here, so a receiver can cancel a pause that the defaults set.
  if (!y.MinDelay.empty()) {
    auto d = duration(path + "min_delay", y.MinDelay, false);
    if (!d) return std::unexpected(d.error());
    // A destination's state is forgotten after ten quiet minutes.
    if (*d > std::chrono::minutes(10)) return base::Fail(path + "min_delay must be at most 10m");
    base.MinDelay = *d;
  }
  // A written zero is refused because a zero ProbeInterval already means the retry policy's first
  // delay. Once the defaults set an interval, a receiver can change it but not return to that
  // meaning.
  if (!y.ProbeInterval.empty()) {
    auto d = duration(path + "probe_interval", y.ProbeInterval, true);
    if (!d) return std::unexpected(d.error());
    base.ProbeInterval = *d;
  }
  if (!y.Recovery.empty()) {
    auto d = duration(path + "recovery", y.Recovery, true);
    if (!d) return std::unexpected(d.error());
    base.Recovery = *d;
  }
  return base;
}

// A domain or an exchanger suffix: letters, digits, dots and hyphens.
bool hostish(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Stops at the first error. The defaults are compiled before the receivers because each rule
// starts from them; rules keep the order of the document.
base::Result<DestinationSettings> compileBlock(const DestinationsYAML& y) {
  DestinationSettings out;
  out.GroupRecipients = y.GroupRecipients.value_or(false);
  if (y.Defaults) {
    auto d = compileLimits(*y.Defaults, "destinations.defaults.", DestinationLimits{});
    if (!d) return std::unexpected(d.error());
    out.Defaults = *d;
  }
  std::set<std::string> names;
  for (size_t i = 0; i < y.Receivers.size(); ++i) {
    const DestinationLimitsYAML& r = y.Receivers[i];
    const std::string path = "destinations.receivers[" + std::to_string(i) + "].";
    DestinationRule rule;
    rule.Name = std::string(base::TrimSpace(r.Name));
    if (rule.Name.empty()) return base::Fail(path + "name is required");
    // Names are compared without regard to case, so "Big" and "big" collide, while the rule keeps
    // the spelling it was given.
    if (!names.insert(base::ToLower(rule.Name)).second) {
      return base::Fail(path + "name " + base::Quote(rule.Name) + " is given twice");
    }
    for (const auto& d : r.Domains) {
      std::string domain = base::ToLower(base::TrimSpace(d));
      if (!hostish(domain) || domain.front() == '.' || domain.back() == '.') {
        return base::Fail(path + "domains: " + base::Quote(d) + " is not a domain");
      }
      rule.Domains.push_back(std::move(domain));
    }
    for (const auto& m : r.MX) {
      std::string suffix = base::ToLower(base::TrimSpace(m));
      // Unlike a domain, a suffix may begin with a dot: ".example.net" is accepted here and
      // refused under domains.
      if (!hostish(suffix) || suffix.back() == '.') {
        return base::Fail(path + "mx: " + base::Quote(m) + " is not the end of a host name");
      }
      rule.MX.push_back(std::move(suffix));
    }
    if (rule.Domains.empty() && rule.MX.empty()) {
      return base::Fail(path + "needs domains or mx to match anything");
    }
    // With a defaults concurrency of 5 and a receiver that gives only a min_delay of 2s, the rule
    // gets 5 connections, the 2s pause and the built-in 100 recipients.
    auto limits = compileLimits(r, path, out.Defaults);
    if (!limits) return std::unexpected(limits.error());
    rule.Limits = *limits;
    out.Rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace

// Once the node is known to be a mapping, out is filled even if some key fails, and the first
// error is returned beside it. For a missing, null or non-mapping node out is not touched.
base::Status decodeDestinations(const YAML::Node& node, std::optional<DestinationsYAML>& out,
                                std::vector<UnknownKey>& unknown) {
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return wrongType(node, "destinations", "a mapping");
  DestinationsYAML block;
  Reader r(node, "destinations.");
  base::Status first;
  const auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  keep(r.Bool("group_recipients", block.GroupRecipients));
  // A "defaults:" with nothing after it is null but defined, so it yields an empty set of limits,
  // which encodeDestinations writes back as {}.
  if (const YAML::Node defaults = r.Ask("defaults"); defaults.IsDefined()) {
    block.Defaults.emplace();
    keep(decodeLimits(defaults, "destinations.defaults.", false, *block.Defaults, unknown));
  }
  if (const YAML::Node list = r.Ask("receivers"); list.IsDefined() && !list.IsNull()) {
    if (!list.IsSequence()) {
      keep(wrongType(list, "destinations.receivers", "a list"));
    } else {
      for (const auto& item : list) {
        const std::string path =
            "destinations.receivers[" + std::to_string(block.Receivers.size()) + "].";
        DestinationLimitsYAML entry;
        keep(decodeLimits(item, path, true, entry, unknown));
        block.Receivers.push_back(std::move(entry));
      }
    }
  }
  r.Unknown(unknown);
  out = std::move(block);
  return first;
}

std::string encodeDestinations(const std::optional<DestinationsYAML>& block, int indent) {
  if (!block) return "";
  std::string out = "destinations:\n";
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (block->GroupRecipients) {
    out += pad + "group_recipients: " + (*block->GroupRecipients ? "true" : "false") + "\n";
  }
  if (block->Defaults) {
    out += pad + "defaults:\n";
    DestinationLimitsYAML limits = *block->Defaults;
    std::string body;
    encodeLimits(body, 2 * indent, false, limits);
    out += body.empty() ? pad + pad + "{}\n" : body;
  }
  if (!block->Receivers.empty()) {
    out += pad + "receivers:\n";
    for (const auto& r : block->Receivers) {
      out += pad + pad + "- ";
      // The fields sit two columns deeper than the dash. With an indent of 2 the dash is in column
      // 4 and the keys line up at 6, as YAML needs for one mapping.
      encodeLimits(out, 2 * indent + 2, true, r);
    }
  }
  return out;
}

// Compiles the block and drops the result, so checking and compiling share one set of rules.
base::Status validateDestinations(const Root& root) {
  if (!root.Destinations) return {};
  auto compiled = compileBlock(*root.Destinations);
  if (!compiled) return std::unexpected(compiled.error());
  return {};
}

// cfg is assigned only after the whole block compiled; on an error, or without a block,
// cfg.Destinations keeps the value it had.
base::Status compileDestinations(const Root& root, Config& cfg) {
  if (!root.Destinations) return {};
  auto compiled = compileBlock(*root.Destinations);
  if (!compiled) return std::unexpected(compiled.error());
  cfg.Destinations = std::make_shared<const DestinationSettings>(std::move(*compiled));
  return {};
}

}  // namespace postern::config
