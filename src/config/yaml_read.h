// Reading the YAML document: a decoder that remembers the keys it asked
// for, and the walks that map a section's key table onto its struct.
// Values of the wrong type are failures with their line; yaml-cpp
// exceptions are the caller's to catch (ParseYAML). Internal to the package.
#pragma once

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
#include "config/yaml_internal.h"
#include "config/yaml_keys.h"

namespace postern::config::yamlio {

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

  // The value at key as it stands, for a block read by its own file; the
  // unknown keys it finds go to Extra().
  YAML::Node Raw(const YAML::Node& map, const char* key) { return ask(map, key, ""); }
  std::vector<UnknownKey>& Extra() { return extra_; }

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
    out.insert(out.end(), extra_.begin(), extra_.end());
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
  std::vector<UnknownKey> extra_;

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
                        std::vector<DKIMKeyYAML>& out);

}  // namespace postern::config::yamlio
