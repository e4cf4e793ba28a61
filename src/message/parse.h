// Reading a raw message's header block: the few headers the queue records
// for display (From, To, Date, Subject), and the hops the message has made
// (for loop detection). Values stay as written: nothing is decoded and no
// address is parsed. Never fails: a malformed message just yields fewer
// headers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace postern::message {

struct ParsedMessage {
  std::string Raw;
  std::string From;
  std::string To;
  std::string Date;
  std::string Subject;
};

// The four headers (last occurrence wins) plus a copy of raw.
ParsedMessage ParseRFC5322(std::string_view raw);

// The same without the copy of the message, for intake.
ParsedMessage PickHeaders(std::string_view raw);

// PickHeaders for a message that arrives in pieces: Feed every piece in
// order, then Finish; Headers() is then what PickHeaders gives for the whole
// message, byte for byte. Only the fields of the four names are held, and
// only up to budget bytes in all; beyond that the scan stops, Overflowed()
// says so, and the caller picks from the stored message instead, so a
// hostile header block costs a re-read, never a session's memory.
class HeaderScanner {
 public:
  static constexpr std::size_t kDefaultBudget = 16 * 1024;
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

  explicit HeaderScanner(std::size_t budget = kDefaultBudget) : budget_(budget) {}

  void Feed(std::string_view bytes);
  // The message has ended: a last line without a line end counts too.
  void Finish();
  // The header block is over (or the scan gave up): Feed looks at nothing more.
  bool Done() const { return done_; }
  bool Overflowed() const { return overflowed_; }
  // Raw stays empty.
  const ParsedMessage& Headers() const { return out_; }

 private:
  enum class Field { None, Undecided, Keep, Skip };

  void content(char c);
  void endLine();
  void endField();
  void stop();
  void checkBudget();

  std::size_t budget_;
  ParsedMessage out_;
  bool done_ = false;
  bool overflowed_ = false;
  std::size_t lineLen_ = 0;  // bytes of the current line so far, its LF not counted
  bool pendingCR_ = false;   // the last byte was a CR that may yet end the line
  bool lineHasContent_ = false;
  bool continuation_ = false;  // the current line continues the field before it
  Field field_ = Field::None;
  std::string current_;  // Undecided: the first bytes; Keep: the unfolded field so far
  std::string cont_;     // Keep: the continuation line being read
};

// Calls visit with each header line of raw's header block, unfolded
// (continuation lines joined with one blank), in order. A line longer than
// 1 MiB ends the block.
void ForEachHeader(std::string_view raw, const std::function<void(std::string_view)>& visit);

struct HeaderField {
  std::string_view name;   // not trimmed: "Subject " is not "Subject"
  std::string_view value;  // trimmed
  bool ok = false;         // false: the line is no header
};

// Splits one unfolded header line at its first ":".
HeaderField splitHeader(std::string_view line);

// The hops a message has made so far: its "Received:" header fields and the
// forwarder's "X-Forwarded-By:" trace fields, names compared without regard
// to case, in the header block only.
int CountHops(std::string_view raw);

}  // namespace postern::message
