// JSON writer; see json.h.
#include "base/json.h"

#include "base/quote.h"

namespace postern::base {

// Builds JSON text by appending straight to a string, with no tree in between. Keys and values
// first pass through beforeValue, which consults a stack holding one item count per open container
// to place commas and line breaks, and then append their own text. Callers keep the order: each
// Begin is matched by its End, and each Key is followed by one value.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Marks the first byte not yet copied, so a run without escapes is appended in one piece.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                         !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      ++i;
      start = i;
      continue;
    }
    size_t len = 1;
    const int r = DecodeRune(s, i, len);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      // Moves on one byte only, so a valid character right after the bad byte is still decoded.
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

void JSONWriter::newline(size_t depth) {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JSONWriter::beforeValue() {
  // The key has already written the comma and line break and counted the member, so its value adds
  // nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The first item finds 0 and gets no comma; the second finds 1 and does.
  if (counts_.back()++ > 0) out_ += ',';
  newline(counts_.size());
}

JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

void JSONWriter::closeContainer(char closer) {
  const size_t n = counts_.back();
  counts_.pop_back();
  // Runs after the pop, so the closer lines up with the line that opened the container; an empty
  // one stays {} or [].
  if (n > 0) newline(counts_.size());
  out_ += closer;
}

JSONWriter& JSONWriter::EndObject() {
  closeContainer('}');
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  closeContainer(']');
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key, escape_html_);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view value) {
  beforeValue();
  AppendJSONString(out_, value, escape_html_);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace postern::base
