// One user's mail in a sliding window: minute buckets over the last day,
// each holding the messages and recipients accepted and those refused for
// a limit. Pure and cheap (a day holds at most 1440 buckets, usually a
// handful); not thread-safe, the owner locks.
#pragma once

#include <cstdint>
#include <deque>

namespace postern::limits {

inline constexpr int64_t kHourMinutes = 60;
inline constexpr int64_t kDayMinutes = 1440;

struct Bucket {
  int64_t Minute = 0;  // minutes since the epoch
  int64_t Messages = 0;
  int64_t Recipients = 0;
  // Attempts refused for a limit: how far past it a client keeps pushing.
  int64_t RefusedMessages = 0;
  int64_t RefusedRecipients = 0;

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// What the window holds at one minute: a bucket counts towards the hour
// while it is one of the last 60 minutes, the current one included.
struct Totals {
  int64_t MessagesHour = 0;
  int64_t RecipientsHour = 0;
  int64_t RecipientsDay = 0;
  int64_t RefusedMessagesHour = 0;
  int64_t RefusedRecipientsHour = 0;
  int64_t RefusedRecipientsDay = 0;
};

class UserWindow {
 public:
  // Adds to the bucket of minute (a minute older than the newest bucket,
  // as a clock stepped back gives, goes into the newest).
  void Add(int64_t minute, const Bucket& counts);
  // Drops the buckets that have left the day before minute.
  void Prune(int64_t minute);
  Totals Sum(int64_t minute) const;
  bool Empty() const { return buckets_.empty(); }
  const std::deque<Bucket>& Buckets() const { return buckets_; }

 private:
  std::deque<Bucket> buckets_;  // oldest first
};

}  // namespace postern::limits
