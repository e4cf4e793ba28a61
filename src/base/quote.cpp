// Quoting and text helpers; see quote.h.
#include "base/quote.h"

#include <cctype>

namespace postern::base {

// Makes arbitrary bytes visible inside double quotes and offers ASCII-only case and space helpers.
// Quote walks the text with DecodeRune, which hands back a code point and its length, or -1 and
// length 1 so that the caller can step over one bad byte and go on. Printable code points go back
// out through AppendRune, the others as escapes. The case helpers ignore the locale and change
// ASCII letters only, so UTF-8 passes through whole.
int DecodeRune(std::string_view text, size_t pos, size_t& len) {
  len = 1;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return b0;
  int need = 0;
  int rune = 0;
  int min = 0;
  // C0 and C1 could only start overlong two-byte forms, so they fall through to -1, as do stray
  // continuation bytes and F5 upwards. min is the smallest code point that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; rune = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; rune = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; rune = b0 & 0x07; min = 0x10000;
  } else {
    return -1;
  }
  if (pos + static_cast<size_t>(need) >= text.size()) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would give 0), surrogates, and values past U+10FFFF, which F4
  // can still reach.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return rune;
}

void AppendRune(std::string& out, int rune) {
  const auto r = static_cast<unsigned>(rune);
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Whether a code point may stand as it is in an error text: C0/C1
// controls, DEL, the line/paragraph separators, BOM and the soft hyphen may
// not.
bool isPrintableRune(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  // The mask drops the plane and the lowest bit, which catches the last two code points of every
  // plane: U+FFFE, U+FFFF, U+1FFFE and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int r = DecodeRune(text, i, len);
    if (r < 0) {
      // Only this byte is escaped; decoding resumes at the next one, so a cut-off E2 82 comes out
      // as \xe2\x82.
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      // continue here goes on with the for loop, past the printable test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintableRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 15];
    } else {
      out += "\\U";
      for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 15];
    }
  }
  out += '"';
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace postern::base
