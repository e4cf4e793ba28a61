// Reading a raw message's header block: the few headers the queue records
// for display (From, To, Date, Subject), and the hops the message has made
// (for loop detection). Values stay as written: nothing is decoded and no
// address is parsed. Never fails: a malformed message just yields fewer
// headers.
#pragma once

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
