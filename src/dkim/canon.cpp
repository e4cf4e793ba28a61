// Header splitting and relaxed canonicalisation; see canon.h. Only SP and
// HTAB count as blanks (WSP); a lone CR inside a line is an ordinary byte,
// while a lone LF ends a line, as it does for the servers that pass the
// message on and for the verifiers we test against.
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
      msg.HeaderEnded = true;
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
  const std::string_view value = field.substr(colon + 1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Unfolding removes line ends only: CR LF, or a bare LF, which ends a
    // line here as it does for SplitMessage and at every receiving server.
    // A bare CR is data, and verifiers sign it as such.
    if (c == '\n' || (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')) continue;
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

void RelaxedBodyCanon::content(char c, std::string& out) {
  for (; pendingEmpty_ > 0; --pendingEmpty_) out += "\r\n";
  // A run of blanks becomes one space, at the start of a line too; only
  // the run at its end is never written.
  if (pendingBlank_) out += ' ';
  pendingBlank_ = false;
  lineHasContent_ = true;
  out += c;
}

void RelaxedBodyCanon::Feed(std::string_view piece, const Sink& sink) {
  std::string out;
  out.reserve(piece.size() + 2);
  for (const char c : piece) {
    // A line ends at LF, with or without a CR before it: a bare LF ends a
    // line for every receiving server, and so for the verifier behind it.
    if (c == '\n') {
      pendingCR_ = false;
      if (lineHasContent_) {
        out += "\r\n";
      } else {
        ++pendingEmpty_;
      }
      lineHasContent_ = false;
      pendingBlank_ = false;
      continue;
    }
    if (pendingCR_) {
      pendingCR_ = false;
      content('\r', out);
    }
    if (c == '\r') {
      pendingCR_ = true;
    } else if (isWSP(c)) {
      pendingBlank_ = true;
    } else {
      content(c, out);
    }
  }
  if (!out.empty()) sink(out);
}

void RelaxedBodyCanon::Finish(const Sink& sink) {
  std::string out;
  if (pendingCR_) {
    pendingCR_ = false;
    content('\r', out);
  }
  // A last line without a line end gets one; empty lines at the end go.
  if (lineHasContent_) out += "\r\n";
  lineHasContent_ = false;
  pendingBlank_ = false;
  pendingEmpty_ = 0;
  if (!out.empty()) sink(out);
}

void RelaxedBody(std::string_view body, const std::function<void(std::string_view)>& sink) {
  RelaxedBodyCanon canon;
  canon.Feed(body, sink);
  canon.Finish(sink);
}

std::string RelaxedBodyText(std::string_view body) {
  std::string out;
  RelaxedBody(body, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace postern::dkim
