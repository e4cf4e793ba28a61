// Header splitting and relaxed canonicalisation; see canon.h. Only SP and
// HTAB count as blanks (WSP); a lone CR inside a line is an ordinary byte.
#include "dkim/canon.h"

#include <string>

#include "base/quote.h"

namespace postern::dkim {

const base::Error ErrUnparsable("unparsable header block");

namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 ftext: printable US-ASCII except the colon.
bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == ':') return false;
  }
  return true;
}

std::unexpected<base::Error> unparsable(size_t line, std::string_view why) {
  return std::unexpected(
      base::Error::WithDetail(ErrUnparsable, "line " + std::to_string(line) + ": " + std::string(why)));
}

}  // namespace

base::Result<Message> SplitMessage(std::string_view raw) {
  Message msg;
  size_t pos = 0;
  size_t fieldStart = std::string_view::npos;
  size_t fieldEnd = 0;
  size_t lineNo = 0;
  auto finishField = [&]() -> base::Status {
    if (fieldStart == std::string_view::npos) return {};
    const std::string_view text = raw.substr(fieldStart, fieldEnd - fieldStart);
    const size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    while (!name.empty() && isWSP(name.back())) name.remove_suffix(1);
    if (!isFieldName(name)) {
      return unparsable(lineNo, "bad field name " + base::Quote(std::string(name)));
    }
    msg.Headers.push_back({name, text});
    fieldStart = std::string_view::npos;
    return {};
  };
  while (pos < raw.size()) {
    ++lineNo;
    const size_t lf = raw.find('\n', pos);
    const size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    size_t end = lf == std::string_view::npos ? raw.size() : lf;
    if (end > pos && raw[end - 1] == '\r' && lf != std::string_view::npos) --end;
    const std::string_view line = raw.substr(pos, end - pos);
    if (line.empty() && lf != std::string_view::npos) {
      if (auto st = finishField(); !st) return std::unexpected(st.error());
      msg.Body = raw.substr(next);
      return msg;
    }
    if (isWSP(line.front())) {
      if (fieldStart == std::string_view::npos) {
        return unparsable(lineNo, "continuation line before any field");
      }
    } else {
      if (auto st = finishField(); !st) return std::unexpected(st.error());
      if (line.find(':') == std::string_view::npos) return unparsable(lineNo, "no colon");
      fieldStart = pos;
    }
    fieldEnd = end;
    pos = next;
  }
  // No empty line: the whole message is its header block.
  if (auto st = finishField(); !st) return std::unexpected(st.error());
  return msg;
}

std::string RelaxedHeader(std::string_view field) {
  const size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && isWSP(name.back())) name.remove_suffix(1);
  std::string out = base::ToLower(name);
  out += ':';
  if (colon == std::string_view::npos) return out;
  bool blank = false;
  bool any = false;
  for (const char c : field.substr(colon + 1)) {
    if (c == '\r' || c == '\n') continue;  // unfolding
    if (isWSP(c)) {
      blank = true;
      continue;
    }
    // Blanks before the first character of the value (after the colon) go.
    if (blank && any) out += ' ';
    blank = false;
    any = true;
    out += c;
  }
  return out;
}

void RelaxedBody(std::string_view body, const std::function<void(std::string_view)>& sink) {
  // Empty lines are held back until a line with content follows: those at
  // the very end are dropped.
  size_t pendingEmpty = 0;
  std::string line;
  size_t pos = 0;
  static const std::string_view kCRLF = "\r\n";
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    const size_t next = end == std::string_view::npos ? body.size() : end + 2;
    if (end == std::string_view::npos) end = body.size();
    line.clear();
    bool blank = false;
    for (size_t i = pos; i < end; ++i) {
      const char c = body[i];
      if (isWSP(c)) {
        blank = true;
        continue;
      }
      if (blank) line += ' ';
      blank = false;
      line += c;
    }
    pos = next;
    if (line.empty()) {
      ++pendingEmpty;
      continue;
    }
    for (; pendingEmpty > 0; --pendingEmpty) sink(kCRLF);
    line += kCRLF;
    sink(line);
  }
}

std::string RelaxedBodyText(std::string_view body) {
  std::string out;
  RelaxedBody(body, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace postern::dkim
