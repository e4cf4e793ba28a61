// ESMTP parameter checks; see params.h. Keywords and BODY values are
// compared without regard to case, as RFC 5321 asks.
#include "smtpserver/params.h"

#include <string>

#include "base/quote.h"

namespace postern::smtpserver {

namespace {

struct Param {
  std::string keyword;  // upper-cased
  std::string_view value;
  bool hasValue = false;
};

bool keywordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool valueChar(char c) { return c >= 33 && c <= 126 && c != '='; }

// Calls each(param) for every space-separated parameter; the first verdict
// other than Ok ends the walk, as does a malformed parameter (Syntax).
template <typename F>
ParamVerdict eachParam(std::string_view text, F each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = item.find('=');
    const std::string_view keyword = item.substr(0, eq);
    if (keyword.empty() || keyword.front() == '-') return ParamVerdict::Syntax;
    for (char c : keyword) {
      if (!keywordChar(c)) return ParamVerdict::Syntax;
    }
    Param p{base::ToUpper(keyword), {}, eq != std::string_view::npos};
    if (p.hasValue) {
      p.value = item.substr(eq + 1);
      if (p.value.empty()) return ParamVerdict::Syntax;
      for (char c : p.value) {
        if (!valueChar(c)) return ParamVerdict::Syntax;
      }
    }
    if (const ParamVerdict v = each(p); v != ParamVerdict::Ok) return v;
  }
  return ParamVerdict::Ok;
}

}  // namespace

ParamVerdict checkMailParams(std::string_view params, int64_t maxSize, bool authOffered) {
  return eachParam(params, [&](const Param& p) {
    if (p.keyword == "SIZE") {
      if (!p.hasValue || p.value.find_first_not_of("0123456789") != std::string_view::npos) {
        return ParamVerdict::Syntax;
      }
      // Eighteen digits stay inside int64; more is no size we would take.
      if (p.value.size() > 18) return ParamVerdict::TooBig;
      int64_t size = 0;
      for (char c : p.value) size = size * 10 + (c - '0');
      return size > maxSize ? ParamVerdict::TooBig : ParamVerdict::Ok;
    }
    if (p.keyword == "BODY") {
      if (!p.hasValue) return ParamVerdict::Syntax;
      const std::string body = base::ToUpper(p.value);
      return body == "7BIT" || body == "8BITMIME" ? ParamVerdict::Ok : ParamVerdict::Unsupported;
    }
    // RFC 4954's AUTH=<mailbox> names who submitted the message first; it
    // is informational and we act on the session's own login alone.
    if (p.keyword == "AUTH" && authOffered && p.hasValue) return ParamVerdict::Ok;
    return ParamVerdict::Unsupported;
  });
}

ParamVerdict checkRcptParams(std::string_view params) {
  return eachParam(params, [](const Param&) { return ParamVerdict::Unsupported; });
}

}  // namespace postern::smtpserver
