// The catcher's search language, shared by its pages and its test API:
// "from:", "to:", "subject:", "inbox:" with a value (quoted when it holds
// blanks), "has:attachment", "is:unread", and free words matched over the
// sender, recipients, subject and body. Every term must hold. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::catcher {

struct Query {
  std::vector<std::string> From, To, Subject, Inbox, Words;
  bool HasAttachment = false;
  bool Unread = false;

  bool Empty() const {
    return From.empty() && To.empty() && Subject.empty() && Inbox.empty() && Words.empty() &&
           !HasAttachment && !Unread;
  }
};

Query ParseQuery(std::string_view text);

// An SQL condition over messages m (with copies c and the full-text table
// body) and the texts to bind to its "?" in order; "1" when q is empty.
struct Condition {
  std::string SQL;
  std::vector<std::string> Args;
};
Condition ToSQL(const Query& q);

}  // namespace postern::catcher
