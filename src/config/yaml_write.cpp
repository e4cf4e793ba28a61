// Quoting for the YAML writer: a string stays plain only where plain YAML
// reads it back as the same string, else it is double-quoted.
#include <string>
#include <string_view>

#include "base/quote.h"
#include "config/yaml_write.h"

namespace postern::config::yamlio {

namespace {

bool isReservedPlain(std::string_view text) {
  static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false",
                                       "null"};
  const std::string lower = base::ToLower(text);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

}  // namespace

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

}  // namespace postern::config::yamlio
