// Writing the YAML document: an encoder that indents and quotes, and the
// walks that emit a section's key table in order, optional keys only when
// set. Cannot fail. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/yaml_keys.h"

namespace postern::config::yamlio {

// Whether text reads back as itself without quotes.
bool canBePlain(std::string_view text);
// text as a double-quoted YAML scalar.
std::string quoteYAML(std::string_view text);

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
  // Lines another file of the package wrote out whole.
  void Lines(std::string_view text) { out_ += text; }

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

}  // namespace postern::config::yamlio
