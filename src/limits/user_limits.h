// Per-user sending limits: what each authenticated user has sent in a
// sliding window, the verdict at MAIL and RCPT, and the counts kept in a
// small file under the data directory so they outlive a restart. The file
// is written through base's durable write by a thread of its own, at most
// once per flush interval and only after something changed, so a crash
// loses at most that interval's counts; the checks only take a mutex for a
// few microseconds and never touch the disk. Thread-safe. A refusal is
// logged ("sending_limited") and counted; a file that cannot be read is
// logged and ignored, never fatal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/metrics.h"
#include "config/user_limits.h"
#include "limits/user_window.h"

namespace postern::base {
class Logger;
}

namespace postern::limits {

// What refused a user's MAIL or RCPT; None lets it through.
enum class Refusal { None, Suspended, MessagesPerHour, RecipientsPerHour, RecipientsPerDay };

// The limit's key name as logs and metrics give it ("messages_per_hour",
// "suspended"); empty for None.
std::string_view RefusalName(Refusal r);
// The SMTP reply line, without CR LF; empty for None.
std::string_view ReplyFor(Refusal r);

// The counts file's name under the data directory.
inline constexpr std::string_view kCountsFile = "sending_counts";

// One user as the console shows it.
struct UserState {
  std::string User;
  Totals Counts;
  // The limit the user stands at now, or None.
  Refusal Limited = Refusal::None;
  // Stopped by suspend_on_limit (not by the mailbox's sending key).
  bool AutoSuspended = false;
};

class UserCounts {
 public:
  using Clock = std::function<int64_t()>;  // seconds since the epoch

  // Reads path if it exists (blocks: call before the network loop runs, or
  // in a test). clock: the wall clock unless a test gives one.
  UserCounts(std::string path, base::Logger& log, Clock clock = {});
  // Stops the flusher and writes what is pending.
  ~UserCounts();
  UserCounts(const UserCounts&) = delete;
  UserCounts& operator=(const UserCounts&) = delete;

  // Starts the thread that writes changed counts every interval.
  void StartFlusher(std::chrono::milliseconds interval = std::chrono::seconds(5));

  // MAIL by user (a normalised mailbox address): suspended, or at its
  // hourly message limit. A refusal is logged, counted, and with
  // suspend_on_limit may stop the user for good.
  Refusal CheckMail(const config::SendingRules& rules, std::string_view user);
  // One more RCPT by user, accepted already holding the transaction's
  // recipients so far.
  Refusal CheckRcpt(const config::SendingRules& rules, std::string_view user,
                    std::size_t accepted);
  // A message of user with recipients recipients is in the queue: only
  // then does it count.
  void Record(const config::SendingRules& rules, std::string_view user, std::size_t recipients);

  // Lifts a suspension suspend_on_limit made; false when there was none.
  bool Resume(std::string_view user);
  // Every user with counts in the window or an automatic suspension.
  std::vector<UserState> Users(const config::SendingRules& rules) const;

  // Writes the counts now if they changed (blocks).
  base::Status Flush();

 private:
  int64_t minute() const;
  Refusal verdict(const config::SendingRules& rules, std::string_view user, std::size_t adding,
                  bool mail);
  Refusal limitedAt(const config::UserLimitValues& lim, const Totals& t) const;
  void refused(const config::SendingRules& rules, std::string_view user, Refusal r, bool mail,
               std::size_t accepted);
  void load();
  std::string encode();

  const std::string path_;
  base::Logger& log_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, UserWindow, std::less<>> users_;
  std::set<std::string, std::less<>> autoSuspended_;
  bool dirty_ = false;
  std::mutex flushMu_;  // one write at a time
  std::condition_variable_any wake_;
  std::jthread flusher_;
};

// Refusals by limit and automatic suspensions, process-wide.
struct LimitMetrics {
  base::Counter Suspended;
  base::Counter MessagesPerHour;
  base::Counter RecipientsPerHour;
  base::Counter RecipientsPerDay;
  base::Counter AutoSuspensions;
};
LimitMetrics& Metrics();
// Appends the families above to a metrics page.
void WriteMetrics(base::MetricsText& out);

}  // namespace postern::limits
