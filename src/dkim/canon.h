// The message as DKIM sees it: the header block split into fields as
// written, and the "relaxed" canonical forms of a header field and of the
// body (RFC 6376 sections 3.4.2 and 3.4.4) that signatures are computed
// over. Pure functions over bytes; a header block that is not one is an
// error value (ErrUnparsable), never a guess.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace postern::dkim {

// "unparsable header block"; SplitMessage's detailed errors wrap it.
extern const base::Error ErrUnparsable;

struct HeaderField {
  std::string_view Name;  // as written, without blanks before the colon
  std::string_view Text;  // the whole field, folds included, without its final line end
};

struct Message {
  std::vector<HeaderField> Headers;  // in message order
  std::string_view Body;             // after the empty line; empty when there is none
  bool HeaderEnded = false;          // the empty line that ends the header block was seen
};

// Splits raw (CR LF line ends; a bare LF also ends a line) into its header
// fields and body. Fails, wrapping ErrUnparsable, on a continuation line
// with no field before it, a line with no colon, or a field name with
// characters RFC 5322 does not allow.
base::Result<Message> SplitMessage(std::string_view raw);

// "name:value": the name lower-cased, folds removed (CR LF or a bare LF; a
// bare CR stays), runs of blanks made one space, blanks at the end and
// around the colon dropped. No line end.
std::string RelaxedHeader(std::string_view field);

// The relaxed body, handed to sink piece by piece (so a large body is never
// copied whole); lines end at CR LF or a bare LF (a bare CR is data):
// blanks at line ends dropped, runs of blanks made one space,
// empty lines at the end dropped, and a last line without a line end given
// one. An empty body stays empty.
void RelaxedBody(std::string_view body, const std::function<void(std::string_view)>& sink);

// RelaxedBody for a body that arrives in pieces: the same output, however
// the body is cut (a line end, a run of blanks or trailing empty lines may
// straddle two pieces). Holds no more than a count and a few flags.
class RelaxedBodyCanon {
 public:
  using Sink = std::function<void(std::string_view)>;
  void Feed(std::string_view piece, const Sink& sink);
  void Finish(const Sink& sink);

 private:
  void content(char c, std::string& out);

  size_t pendingEmpty_ = 0;  // empty lines held back
  bool pendingBlank_ = false;
  bool pendingCR_ = false;  // a CR that may begin a line end
  bool lineHasContent_ = false;
};

// The same, collected (tests, small bodies).
std::string RelaxedBodyText(std::string_view body);

}  // namespace postern::dkim
