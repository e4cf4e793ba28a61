// The sliding window of one user; see user_window.h.
#include "limits/user_window.h"

namespace postern::limits {

void UserWindow::Add(int64_t minute, const Bucket& counts) {
  if (buckets_.empty() || buckets_.back().Minute < minute) {
    buckets_.push_back(Bucket{.Minute = minute});
  }
  Bucket& b = buckets_.back();
  b.Messages += counts.Messages;
  b.Recipients += counts.Recipients;
  b.RefusedMessages += counts.RefusedMessages;
  b.RefusedRecipients += counts.RefusedRecipients;
}

void UserWindow::Prune(int64_t minute) {
  while (!buckets_.empty() && buckets_.front().Minute <= minute - kDayMinutes) {
    buckets_.pop_front();
  }
}

Totals UserWindow::Sum(int64_t minute) const {
  Totals t;
  // Newest first: the hour's buckets come first and the walk stops at the day's edge.
  for (auto it = buckets_.rbegin(); it != buckets_.rend(); ++it) {
    if (it->Minute <= minute - kDayMinutes) break;
    t.RecipientsDay += it->Recipients;
    t.RefusedRecipientsDay += it->RefusedRecipients;
    if (it->Minute > minute - kHourMinutes) {
      t.MessagesHour += it->Messages;
      t.RecipientsHour += it->Recipients;
      t.RefusedMessagesHour += it->RefusedMessages;
      t.RefusedRecipientsHour += it->RefusedRecipients;
    }
  }
  return t;
}

}  // namespace postern::limits
