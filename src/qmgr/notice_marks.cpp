// Who gets a delivery notice and what it reports; see notice_marks.h.
#include "qmgr/notice_marks.h"

#include <string>

#include "base/quote.h"

namespace postern::qmgr {

bool wantsNotice(const message::Meta& meta) {
  const std::string_view sender = base::TrimSpace(meta.Envelope.MailFrom);
  return !sender.empty() && sender != "<>";
}

void markFailed(message::Meta& meta, size_t failed, std::string_view status,
                std::string_view diagnostic, std::string_view otherStatus) {
  if (!meta.Delivery || !meta.Delivery->Actions) return;
  auto& actions = *meta.Delivery->Actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    message::DeliveryAction& action = actions[i];
    // One refused before keeps what its own refusal said.
    if (action.Done || (action.Failed && i != failed)) continue;
    if (i == failed) {
      action.Status = std::string(status);
      action.Diagnostic = std::string(diagnostic);
    } else {
      action.Status = std::string(otherStatus);
    }
  }
}

}  // namespace postern::qmgr
