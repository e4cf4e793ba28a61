// The content filter's answer and what it means for the message: the JSON
// reply of the filter's check endpoint read into a Verdict, the SMTP reply
// a refusal gets, and the header edit a kept message gets. Pure: no I/O,
// thread-safe. A reply that is not a well-formed verdict is an error value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "message/headeredit.h"

namespace postern::spamfilter {

enum class Action { NoAction, Greylist, AddHeader, RewriteSubject, SoftReject, Reject };

// The filter's own name of the action: "no action", "add header", ...
std::string_view ActionName(Action action);

struct HeaderField {
  std::string Name;
  std::string Value;  // one line, or folded with CR LF and a tab
};

struct Verdict {
  Action Act = Action::NoAction;
  double Score = 0;
  double RequiredScore = 0;
  std::string SMTPMessage;  // sanitised to one printable line; may be empty
  std::string Subject;      // the rewritten subject (rewrite subject); may be empty
  std::vector<HeaderField> Add;
  std::vector<message::FieldRemoval> Remove;
};

// The most of the filter's own header fields that are kept, and the
// longest value each may have; beyond them a field is left out.
inline constexpr std::size_t kMaxAddedFields = 32;
inline constexpr std::size_t kMaxFieldValue = 8 * 1024;

// Reads a reply of the check endpoint. Errors: "filter answered HTTP %d",
// "filter answered content type %q", "bad JSON: ...", "no action in reply",
// "unknown action %q".
base::Result<Verdict> ParseReply(int status, std::string_view contentType, std::string_view body);

// A score as headers and logs show it: "5.20".
std::string ScoreText(double score);

// What becomes of the message: reject refuses it, soft reject defers it,
// every other action (greylist included) keeps it.
enum class Disposition { Keep, Refuse, TryLater };
Disposition Decide(Action action);

// The reply lines (without CR LF) of a refused message:
// "550 5.7.1 <the filter's message, or Message rejected as spam>", and the
// one for a message to be sent again later.
std::string RejectReply(const Verdict& v);
inline constexpr std::string_view kTryLaterReply = "451 4.7.1 Try again later";

// The fields a kept message gets on top, and those of its own it loses:
// the filter's fields; X-Spam and X-Spam-Score for add header and rewrite
// subject; for rewrite subject the new Subject in place of the old. Empty
// when nothing changes.
message::HeaderEdit EditFor(const Verdict& v);

}  // namespace postern::spamfilter
