// A session's sending limits: the authenticated mailbox's MAIL and RCPT
// asked against the configuration's rules and the process's counts, and
// its queued messages counted. Without rules nothing is asked or counted.
#include <cstddef>
#include <string_view>

#include "config/config.h"
#include "limits/user_limits.h"
#include "smtpserver/session.h"

namespace postern::smtpserver {

std::string_view Session::RouterPolicy::SendingRefusal(std::string_view mailbox, bool mail,
                                                      std::size_t accepted) const {
  if (!cfg_.Sending) return {};
  if (sendingCounts_ == nullptr) {
    const bool stopped = mail && cfg_.Sending->IsSuspended(mailbox);
    return limits::ReplyFor(stopped ? limits::Refusal::Suspended : limits::Refusal::None);
  }
  return limits::ReplyFor(mail ? sendingCounts_->CheckMail(*cfg_.Sending, mailbox)
                               : sendingCounts_->CheckRcpt(*cfg_.Sending, mailbox, accepted));
}

void Session::RouterPolicy::Sent(std::string_view mailbox, std::size_t recipients) const {
  if (cfg_.Sending && sendingCounts_ != nullptr && !mailbox.empty()) {
    sendingCounts_->Record(*cfg_.Sending, mailbox, recipients);
  }
}

}  // namespace postern::smtpserver
