// The message the sendmail command reads, made ready for SMTP: line ends
// made CR LF, the classic lone-dot end, recipients taken from the header
// with -t, Bcc: removed, and the From:, Date: and Message-ID: lines a
// message written by hand or by a script often lacks. Pure over bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::server {

struct ReadInput {
  std::string message;  // every line ending in CR LF
  bool eightBit = false;  // some byte has the high bit set
};

// input as read from standard input: bare LF and CR LF lines both end in
// CR LF; a last line without an end gets one. With dotEnds, a line holding
// only "." ends the message there (the rest is not read as mail).
ReadInput NormalizeInput(std::string_view input, bool dotEnds);

struct PrepareOptions {
  bool recipientsFromHeaders = false;  // -t
  std::string sender;                  // the envelope sender, for a From: line
  std::string fullName;                // -F, for a From: line
  std::string date;                    // the Date: line's value, if one is added
  std::string messageID;               // "<...>", if one is added
};

struct Prepared {
  std::string message;
  // With recipientsFromHeaders: the addresses of To:, Cc: and Bcc:, in order.
  std::vector<std::string> recipients;
};

// message is NormalizeInput's. The header block is the leading lines of the
// form "Name: value" and their continuations; a message whose first line is
// no such field has none, and gets a blank line after the fields added.
Prepared PrepareMessage(std::string_view message, const PrepareOptions& opts);

// The value of a From: line for address with display name name (empty:
// the bare address): quoted where the name has specials, an encoded word
// where it is not ASCII.
std::string FromValue(std::string_view name, std::string_view address);

}  // namespace postern::server
