// Address normalisation, the one way every component compares mail
// addresses: trim, take the bare address out of a "Name <local@domain>" form
// with a real RFC 5322 single-address parser, require "@", lower-case.
// Pure functions; failures are error values with a short reason.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

bool isAtextASCII(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// An atom written unquoted as a dot-atom (RFC 5322 3.2.3): non-empty atoms of
// atext, separated by single dots. UTF-8 letters count as atext (RFC 6532).
bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (text[i + 1] == '.') return false;
      ++i;
    } else if (c >= 0x80) {
      size_t len = 1;
      if (base::DecodeRune(text, i, len) < 0) return false;
      i += len;
    } else if (isAtextASCII(c)) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// A recursive-descent reader of one RFC 5322 mailbox: either a bare address or
// [display-name] "<" local@domain ">", with comments and folding white space
// wherever the grammar allows CFWS. Groups and address lists are refused.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view text) : s_(text) {}

  base::Result<std::string> Parse() {
    // A bare address first; when it does not consume everything, the text
    // must be a name-addr.
    if (auto bare = addrSpec(); bare) {
      if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
      if (atEnd()) return bare;
    }
    pos_ = 0;
    return nameAddr();
  }

 private:
  static std::unexpected<base::Error> fail(std::string_view why) {
    return base::Fail("malformed address: " + std::string(why));
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(s_[pos_]); }

  // Skips white space and (nested) comments.
  base::Status skipCFWS() {
    for (;;) {
      while (!atEnd() && base::IsSpace(s_[pos_])) ++pos_;
      if (peek() != '(') return {};
      int depth = 0;
      while (!atEnd()) {
        const char c = s_[pos_++];
        if (c == '\\') {
          if (atEnd()) return fail("unterminated comment");
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return fail("unterminated comment");
    }
  }

  // Consumes one UTF-8 sequence of non-ASCII text; false when invalid.
  bool consumeUTF8() {
    size_t len = 1;
    if (base::DecodeRune(s_, pos_, len) < 0) return false;
    pos_ += len;
    return true;
  }

  // A run of atext, with dots when dots is true (checked by the caller).
  base::Result<std::string> atomRun(bool dots) {
    const size_t start = pos_;
    while (!atEnd()) {
      const unsigned char c = peek();
      if (isAtextASCII(c) || (dots && c == '.')) {
        ++pos_;
      } else if (c >= 0x80) {
        if (!consumeUTF8()) return fail("invalid UTF-8");
      } else {
        break;
      }
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // A quoted string; returns its content with quoted pairs resolved.
  base::Result<std::string> quotedString() {
    ++pos_;  // the opening quote
    std::string out;
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (atEnd()) break;
        const unsigned char q = peek();
        if (q < 0x20 && q != '\t') return fail("control character in quoted string");
        if (q >= 0x80) {
          const size_t start = pos_;
          if (!consumeUTF8()) return fail("invalid UTF-8");
          out.append(s_.substr(start, pos_ - start));
        } else {
          out += static_cast<char>(q);
          ++pos_;
        }
        continue;
      }
      if (c >= 0x80) {
        const size_t start = pos_;
        if (!consumeUTF8()) return fail("invalid UTF-8");
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("control character in quoted string");
      out += static_cast<char>(c);
      ++pos_;
    }
    return fail("unterminated quoted string");
  }

  // local-part "@" domain, CFWS allowed around both parts.
  base::Result<std::string> addrSpec() {
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    std::string local;
    bool quoted = false;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q) return q;
      local = std::move(*q);
      quoted = true;
    } else {
      // Local parts with doubled or trailing dots exist in the wild; accept
      // them (obsolete syntax) as long as every other character is atext.
      auto a = atomRun(true);
      if (!a) return a;
      local = std::move(*a);
      if (local.empty()) return fail("missing local part");
    }
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    if (peek() != '@') return fail("missing @ after local part");
    ++pos_;
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    std::string domain;
    if (peek() == '[') {
      const size_t start = pos_++;
      while (!atEnd() && peek() != ']') {
        const unsigned char c = peek();
        if (c == '[' || c == '\\' || c < 0x20 || c == 0x7f) return fail("bad domain literal");
        ++pos_;
      }
      if (atEnd()) return fail("unterminated domain literal");
      ++pos_;
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      auto a = atomRun(true);
      if (!a) return a;
      domain = std::move(*a);
      if (domain.empty()) return fail("missing domain");
      if (!isDotAtom(domain)) return fail("bad domain " + base::Quote(domain));
    }
    // The result is written the canonical way: a local part that is a valid
    // dot-atom unquoted, anything else in quotes with its specials escaped.
    std::string out;
    if (!quoted || isDotAtom(local)) {
      out = local;
    } else {
      out = "\"";
      for (const char c : local) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    out += '@';
    out += domain;
    return out;
  }

  // [phrase] "<" local@domain ">"
  base::Result<std::string> nameAddr() {
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    // The display name: words (atoms, with dots as in "John Q. Public", or
    // quoted strings) separated by CFWS. Its text is not needed.
    while (!atEnd() && peek() != '<') {
      const unsigned char c = peek();
      if (c == '"') {
        if (auto q = quotedString(); !q) return std::unexpected(q.error());
      } else if (isAtextASCII(c) || c == '.' || c >= 0x80) {
        if (auto a = atomRun(true); !a) return std::unexpected(a.error());
      } else {
        return fail("unexpected " + base::Quote(std::string(1, static_cast<char>(c))) +
                    " in display name");
      }
      if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    }
    if (atEnd()) return fail("missing angle-bracketed address");
    ++pos_;  // '<'
    auto bare = addrSpec();
    if (!bare) return bare;
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    if (peek() != '>') return fail("missing '>'");
    ++pos_;
    if (auto st = skipCFWS(); !st) return std::unexpected(st.error());
    if (!atEnd()) return fail("unexpected text after address");
    return bare;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<std::string> NormalizeAddress(std::string_view addr) {
  std::string_view text = base::TrimSpace(addr);
  if (text.empty()) return base::Fail("empty address");
  std::string bare(text);
  if (text.find('<') != std::string_view::npos) {
    auto parsed = MailboxParser(text).Parse();
    if (!parsed) return std::unexpected(parsed.error());
    bare = std::move(*parsed);
  }
  if (bare.find('@') == std::string::npos) {
    return base::Fail("invalid address " + base::Quote(bare));
  }
  return base::ToLower(bare);
}

base::Result<std::string> ParseMailbox(std::string_view text) {
  return MailboxParser(base::TrimSpace(text)).Parse();
}

}  // namespace postern::config
