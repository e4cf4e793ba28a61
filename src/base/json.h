// A small JSON writer that produces the exact bytes our files promise:
// two-space indentation with ": " (or compact), "<", ">" and "&" as \u003c
// \u003e \u0026 when asked, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
// Decoding is left to Boost.JSON; writing must be byte-stable, so it is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postern::base {

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

class JSONWriter {
 public:
  // indent 0 writes compact JSON ({"a":1}); otherwise that many spaces per level.
  explicit JSONWriter(int indent = 2, bool escape_html = true)
      : indent_(indent), escape_html_(escape_html) {}

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  JSONWriter& String(std::string_view value);
  JSONWriter& Int(int64_t value);
  JSONWriter& Uint(uint64_t value);
  JSONWriter& Bool(bool value);
  JSONWriter& Null();
  // A value that is already valid JSON text.
  JSONWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);
  void closeContainer(char closer);

  std::string out_;
  std::vector<size_t> counts_;  // items written per open container
  bool after_key_ = false;
  int indent_;
  bool escape_html_;
};

}  // namespace postern::base
