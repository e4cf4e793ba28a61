// Reading a raw message's header block: the few headers the queue records
// for display (From, To, Date, Subject), and the hops the message has made
// (for loop detection). Values stay as written: nothing is decoded and no
// address is parsed, but only their first kMaxRecordedValue bytes are kept.
// Never fails: a malformed message just yields fewer headers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace postern::message {

// The most of a picked value that is kept: the record is an index, not the
// message, and a header folded over megabytes must not become a record the
// queue refuses to read. A longer value is cut before the character that
// would cross this bound.
inline constexpr std::size_t kMaxRecordedValue = 998;

// value as recorded: whole when it fits, else its first kMaxRecordedValue
// bytes, less a UTF-8 character cut in two.
std::string RecordedValue(std::string_view value);

struct ParsedMessage {
  std::string Raw;
  std::string From;
  std::string To;
  std::string Date;
  std::string Subject;
};

// The four headers (last occurrence wins, each as RecordedValue) plus a
// copy of raw.
ParsedMessage ParseRFC5322(std::string_view raw);

// The same without the copy of the message, for intake.
ParsedMessage PickHeaders(std::string_view raw);

// PickHeaders for a message that arrives in pieces: Feed every piece in
// order, then Finish; Headers() is then what PickHeaders gives for the whole
// message, byte for byte. Only the fields of the four names are held, each
// no further than its recorded length, so whatever the header block the
// scanner holds a few KiB.
class HeaderScanner {
 public:
  void Feed(std::string_view bytes);
  // The message has ended: a last line without a line end counts too.
  void Finish();
  // The header block is over (or the scan gave up): Feed looks at nothing more.
  bool Done() const { return done_; }
  // Raw stays empty.
  const ParsedMessage& Headers() const { return out_; }

 private:
  enum class Field { None, Undecided, Keep, Skip };

  // The trimmed, unfolded value of the field being kept, built byte by byte
  // without holding more of it than is recorded: blanks wait until a later
  // byte shows they are inside the value (they may yet be trimmed).
  class Value {
   public:
    void Reset();
    void Text(char c);
    // A continuation line starts: its blank joins, its own leading and
    // trailing blanks do not count.
    void Fold();
    void EndFold();
    // Back to where the continuation line began (it is left out).
    void Undo();
    // Nothing more can change what is recorded.
    bool Full() const { return kept_.size() > kMaxRecordedValue; }
    std::string Recorded() const { return RecordedValue(kept_); }

   private:
    void hold(char c);

    std::string kept_;  // the value's first bytes, one more than recorded at most
    // The blanks waiting, as many as could still be kept: more of them
    // would only show that the value is longer than recorded.
    std::string held_;
    bool folding_ = false;   // in a continuation line
    bool foldText_ = false;  // ... that has had text
    // kept_'s length and held_ when the continuation line began.
    std::size_t foldKept_ = 0;
    std::string foldHeld_;
  };

  void content(char c);
  void endLine();
  void endField();
  void stop();

  ParsedMessage out_;
  bool done_ = false;
  std::size_t lineLen_ = 0;  // bytes of the current line so far, its LF not counted
  bool pendingCR_ = false;   // the last byte was a CR that may yet end the line
  bool lineHasContent_ = false;
  bool continuation_ = false;  // the current line continues the field before it
  Field field_ = Field::None;
  std::string name_;         // Undecided and Keep: the field's first bytes, up to its colon
  Value value_;              // Keep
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
