// Header picking and hop counting; see parse.h. Only the header block is
// scanned, and when picking, a line longer than 1 MiB ends the scan so a
// hostile message cannot make us build a huge unfolded header.
#include "message/parse.h"

#include <algorithm>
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

// Mirrors ForEachHeader and store above, one byte at a time. A field is
// one of the four only if its first line has a colon within its first
// eight bytes (continuation lines join with a blank, which no wanted name
// holds), so the others are recognised early and never held.
void HeaderScanner::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !done_) {
    // The rest of a line that neither starts nor continues a wanted field
    // matters only for its length.
    if (lineHasContent_ && (continuation_ ? field_ != Field::Keep : field_ == Field::Skip)) {
      const std::string_view rest = bytes.substr(i);
      const std::size_t n = std::min(rest.find('\n'), rest.size());
      if (lineLen_ + n > kMaxLine) {
        stop();
        return;
      }
      lineLen_ += n;
      pendingCR_ = false;  // the line has content already: a CR changes nothing
      i += n;
      if (i == bytes.size()) return;
    }
    const char c = bytes[i++];
    // One more byte of a line that already has 1 MiB: with or without its
    // LF the line is longer than PickHeaders allows.
    if (lineLen_ >= kMaxLine) {
      stop();
      return;
    }
    if (c == '\n') {
      pendingCR_ = false;  // the CR before a LF is no part of the line
      endLine();
      continue;
    }
    ++lineLen_;
    if (pendingCR_) content('\r');
    pendingCR_ = c == '\r';
    if (!pendingCR_) content(c);
  }
}

void HeaderScanner::Finish() {
  if (done_) return;
  if (lineLen_ > 0) {
    if (pendingCR_) content('\r');  // without a LF the CR stays
    pendingCR_ = false;
    endLine();
  }
  if (done_) return;
  endField();
  done_ = true;
}

void HeaderScanner::content(char c) {
  if (done_) return;
  if (!lineHasContent_) {
    lineHasContent_ = true;
    continuation_ = c == ' ' || c == '\t';
    if (!continuation_) {
      endField();
      field_ = Field::Undecided;
    }
  }
  if (continuation_) {
    if (field_ == Field::Keep) {
      cont_ += c;
      checkBudget();
    }
    return;
  }
  switch (field_) {
    case Field::Undecided: {
      current_ += c;
      if (c == ':') {
        const std::string name = base::ToLower(std::string_view(current_).substr(0, current_.size() - 1));
        const bool wanted = name == "from" || name == "to" || name == "date" || name == "subject";
        field_ = wanted ? Field::Keep : Field::Skip;
        if (!wanted) current_.clear();
      } else if (current_.size() >= 8) {  // longer than "subject:" without a colon
        field_ = Field::Skip;
        current_.clear();
      }
      break;
    }
    case Field::Keep:
      current_ += c;
      checkBudget();
      break;
    case Field::None:
    case Field::Skip:
      break;
  }
}

void HeaderScanner::endLine() {
  if (done_) return;
  if (!lineHasContent_) {  // the blank line that ends the header block
    endField();
    done_ = true;
    return;
  }
  if (continuation_) {
    if (field_ == Field::Keep) {
      current_ += ' ';
      current_ += base::TrimSpace(cont_);
      cont_.clear();
      checkBudget();
    }
  } else if (field_ == Field::Undecided) {
    field_ = Field::Skip;  // no colon in a short first line
    current_.clear();
  }
  lineLen_ = 0;
  lineHasContent_ = false;
  continuation_ = false;
}

void HeaderScanner::endField() {
  if (field_ == Field::Keep) store(out_, current_);
  field_ = Field::None;
  current_.clear();
  cont_.clear();
}

// A line over 1 MiB ends the block before it: a field it would have begun
// never counts, a continuation it would have added is left out.
void HeaderScanner::stop() {
  if (!continuation_) {
    field_ = Field::None;
    current_.clear();
  }
  cont_.clear();
  endField();
  done_ = true;
}

void HeaderScanner::checkBudget() {
  if (budget_ == kUnlimited) return;
  const std::size_t held = current_.size() + cont_.size() + out_.From.size() + out_.To.size() +
                           out_.Date.size() + out_.Subject.size();
  if (held > budget_) {
    overflowed_ = true;
    done_ = true;
  }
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
