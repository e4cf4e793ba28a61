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

// The field of out a lower-cased header name picks; null for the others.
std::string* pickedField(ParsedMessage& out, std::string_view name) {
  if (name == "from") return &out.From;
  if (name == "to") return &out.To;
  if (name == "date") return &out.Date;
  if (name == "subject") return &out.Subject;
  return nullptr;
}

void store(ParsedMessage& out, std::string_view unfolded) {
  const HeaderField h = splitHeader(unfolded);
  if (!h.ok) return;
  if (std::string* field = pickedField(out, base::ToLower(h.name))) *field = RecordedValue(h.value);
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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

std::string RecordedValue(std::string_view value) {
  if (value.size() <= kMaxRecordedValue) return std::string(value);
  // The byte past the bound tells whether a character is cut: back off to
  // its lead byte, unless the bytes are no UTF-8 anyway.
  std::size_t cut = kMaxRecordedValue;
  for (int i = 0; i < 3 && cut > 0 && continuationByte(value[cut]); ++i) --cut;
  if (static_cast<unsigned char>(value[cut]) < 0xC0) cut = kMaxRecordedValue;
  return std::string(value.substr(0, cut));
}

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

void HeaderScanner::Value::Reset() {
  kept_.clear();
  held_.clear();
  folding_ = false;
  foldText_ = false;
}

void HeaderScanner::Value::hold(char c) {
  if (kept_.size() + held_.size() <= kMaxRecordedValue) held_ += c;
}

void HeaderScanner::Value::Text(char c) {
  if (base::IsSpace(c)) {
    // Blanks before the value or at the start of a continuation line are trimmed.
    if (kept_.empty() || (folding_ && !foldText_)) return;
    hold(c);
    return;
  }
  foldText_ = folding_;
  kept_.append(held_, 0, kMaxRecordedValue + 1 - std::min(kept_.size(), kMaxRecordedValue + 1));
  if (kept_.size() <= kMaxRecordedValue) kept_ += c;
  held_.clear();
}

void HeaderScanner::Value::Fold() {
  foldKept_ = kept_.size();
  foldHeld_ = held_;
  folding_ = true;
  foldText_ = false;
  if (!kept_.empty()) hold(' ');
}

void HeaderScanner::Value::EndFold() {
  if (foldText_) held_.clear();  // its trailing blanks
  folding_ = false;
  foldText_ = false;
}

void HeaderScanner::Value::Undo() {
  kept_.resize(foldKept_);
  held_ = foldHeld_;
  folding_ = false;
  foldText_ = false;
}

// Mirrors ForEachHeader and store above, one byte at a time. A field is
// one of the four only if its first line has a colon within its first
// eight bytes (continuation lines join with a blank, which no wanted name
// holds), so the others are recognised early and never held; a kept value
// is held only as far as it is recorded.
void HeaderScanner::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !done_) {
    // The rest of a line that neither starts nor continues a wanted field,
    // or that comes after all of the value that is recorded, matters only
    // for its length.
    const bool kept = field_ == Field::Keep && !value_.Full();
    if (lineHasContent_ && (continuation_ ? !kept : field_ == Field::Skip ||
                                                        (field_ == Field::Keep && !kept))) {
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
    } else if (field_ == Field::Keep) {
      value_.Fold();
    }
  }
  if (continuation_) {
    if (field_ == Field::Keep) value_.Text(c);
    return;
  }
  switch (field_) {
    case Field::Undecided: {
      name_ += c;
      if (c == ':') {
        name_ = base::ToLower(std::string_view(name_).substr(0, name_.size() - 1));
        const bool wanted = name_ == "from" || name_ == "to" || name_ == "date" || name_ == "subject";
        field_ = wanted ? Field::Keep : Field::Skip;
        if (!wanted) name_.clear();
      } else if (name_.size() >= 8) {  // longer than "subject:" without a colon
        field_ = Field::Skip;
        name_.clear();
      }
      break;
    }
    case Field::Keep:
      value_.Text(c);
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
    if (field_ == Field::Keep) value_.EndFold();
  } else if (field_ == Field::Undecided) {
    field_ = Field::Skip;  // no colon in a short first line
    name_.clear();
  }
  lineLen_ = 0;
  lineHasContent_ = false;
  continuation_ = false;
}

void HeaderScanner::endField() {
  if (field_ == Field::Keep) {
    if (std::string* field = pickedField(out_, name_)) *field = value_.Recorded();
  }
  field_ = Field::None;
  name_.clear();
  value_.Reset();
}

// A line over 1 MiB ends the block before it: a field it would have begun
// never counts, a continuation it would have added is left out.
void HeaderScanner::stop() {
  if (!continuation_) {
    field_ = Field::None;
    name_.clear();
  } else if (field_ == Field::Keep) {
    value_.Undo();
  }
  endField();
  done_ = true;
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
