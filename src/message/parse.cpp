// Header picking and hop counting; see parse.h. Only the header block is
// scanned, and when picking, a line longer than 1 MiB ends the scan so a
// hostile message cannot make us build a huge unfolded header.
#include "message/parse.h"

#include <functional>

#include "base/quote.h"

namespace postern::message {

namespace {

constexpr std::size_t kMaxLine = 1 << 20;  // line end included

void store(ParsedMessage& out, std::string_view unfolded) {
  const HeaderField h = splitHeader(unfolded);
  if (!h.ok) return;
  const std::string name = base::ToLower(h.name);
  if (name == "from") {
    out.From = h.value;
  } else if (name == "to") {
    out.To = h.value;
  } else if (name == "date") {
    out.Date = h.value;
  } else if (name == "subject") {
    out.Subject = h.value;
  }
}

// Calls field(line) for each header line that starts a field (not its
// continuation lines), up to the blank line that ends the header block.
template <typename F>
void eachFieldStart(std::string_view raw, F field) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t lf = raw.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? raw.size() : lf;
    std::string_view line = raw.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line.front() != ' ' && line.front() != '\t') field(line);
  }
}

}  // namespace

HeaderField splitHeader(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return {line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)), true};
}

int CountHops(std::string_view raw) {
  int hops = 0;
  eachFieldStart(raw, [&hops](std::string_view line) {
    const HeaderField h = splitHeader(line);
    if (!h.ok) return;
    const std::string name = base::ToLower(base::TrimSpace(h.name));
    if (name == "received" || name == "x-forwarded-by") ++hops;
  });
  return hops;
}

void ForEachHeader(std::string_view raw, const std::function<void(std::string_view)>& visit) {
  std::string current;
  bool have = false;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t lf = raw.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    if (next - pos > kMaxLine) break;
    std::string_view line = raw.substr(pos, (lf == std::string_view::npos ? raw.size() : lf) - pos);
    pos = next;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (have) {
        current += ' ';
        current += base::TrimSpace(line);
      }
      continue;
    }
    if (have) visit(current);
    current.assign(line);
    have = true;
  }
  if (have) visit(current);
}

ParsedMessage PickHeaders(std::string_view raw) {
  ParsedMessage out;
  ForEachHeader(raw, [&out](std::string_view unfolded) { store(out, unfolded); });
  return out;
}

ParsedMessage ParseRFC5322(std::string_view raw) {
  ParsedMessage out = PickHeaders(raw);
  out.Raw.assign(raw);
  return out;
}

}  // namespace postern::message
