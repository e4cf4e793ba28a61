// Per-user sending counts and verdicts; see user_limits.h. The counts file
// is text: a version line, then one line per minute bucket
// ("b <minute> <messages> <recipients> <refused messages> <refused
// recipients> <user>") and one per automatic suspension ("s <user>"); the
// user comes last so that nothing in an address can shift a field.
#include "limits/user_limits.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "base/fs.h"
#include "base/log.h"

namespace postern::limits {

namespace {

// Decides whether a user may send more and keeps the counts behind that decision. Checks at MAIL
// and RCPT meet in verdict, which sums the user's window under mu_ and passes a refusal on to
// refused; that counts the failed try and may add the user to autoSuspended_. Record adds a
// message once it is queued, and Resume undoes an automatic suspension. These changes set dirty_,
// which tells Flush there is something to write; the flusher thread calls it at intervals and the
// destructor once more at the end. The constructor loads the same file back before any check can
// run.
constexpr std::string_view kHeader = "postern sending counts 1";

// Callers pass a real refusal, not None: the default branch would count None as a suspension.
base::Counter& counterFor(Refusal r) {
  LimitMetrics& m = Metrics();
  switch (r) {
    case Refusal::MessagesPerHour:
      return m.MessagesPerHour;
    case Refusal::RecipientsPerHour:
      return m.RecipientsPerHour;
    case Refusal::RecipientsPerDay:
      return m.RecipientsPerDay;
    default:
      return m.Suspended;
  }
}

// The 0 for other values is not reached from refused, which returns early for Suspended.
int64_t limitOf(const config::UserLimitValues& lim, Refusal r) {
  switch (r) {
    case Refusal::MessagesPerHour:
      return lim.MessagesPerHour;
    case Refusal::RecipientsPerHour:
      return lim.RecipientsPerHour;
    case Refusal::RecipientsPerDay:
      return lim.RecipientsPerDay;
    default:
      return 0;
  }
}

// What the user tried within the refusing limit's window, refused tries included.
int64_t attemptsFor(const Totals& t, Refusal r) {
  switch (r) {
    case Refusal::MessagesPerHour:
      return t.MessagesHour + t.RefusedMessagesHour;
    case Refusal::RecipientsPerHour:
      return t.RecipientsHour + t.RefusedRecipientsHour;
    case Refusal::RecipientsPerDay:
      return t.RecipientsDay + t.RefusedRecipientsDay;
    default:
      return 0;
  }
}

// Takes the whole field or nothing: "12x" stops short of the end, "-1" is negative and a number
// too big for int64_t sets ec, so all three fail. out may already be overwritten on failure, so
// callers must not use it then.
bool parseInt(std::string_view text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// The next space-separated field of rest.
std::string_view field(std::string_view& rest) {
  const auto space = rest.find(' ');
  const std::string_view f = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return f;
}

}  // namespace

// WriteMetrics spells these names out again as label values, so a change here must be made there
// too if logs and metrics are to agree.
std::string_view RefusalName(Refusal r) {
  switch (r) {
    case Refusal::None:
      return "";
    case Refusal::Suspended:
      return "suspended";
    case Refusal::MessagesPerHour:
      return "messages_per_hour";
    case Refusal::RecipientsPerHour:
      return "recipients_per_hour";
    case Refusal::RecipientsPerDay:
      return "recipients_per_day";
  }
  return "";
}

// A suspension gets a permanent 550, since waiting does not lift it. The limits get a temporary
// 450, so a client may queue the message and retry once the window has moved on.
std::string_view ReplyFor(Refusal r) {
  switch (r) {
    case Refusal::None:
      return "";
    case Refusal::Suspended:
      return "550 5.7.1 Sending suspended for this account";
    case Refusal::MessagesPerHour:
      return "450 4.7.1 Hourly message limit reached for this account, try again later";
    case Refusal::RecipientsPerHour:
      return "450 4.7.1 Hourly recipient limit reached for this account, try again later";
    case Refusal::RecipientsPerDay:
      return "450 4.7.1 Daily recipient limit reached for this account, try again later";
  }
  return "";
}

UserCounts::UserCounts(std::string path, base::Logger& log, Clock clock)
    : path_(std::move(path)), log_(log), clock_(std::move(clock)) {
  load();
}

UserCounts::~UserCounts() {
  // The thread is joined before the last Flush, so nothing it does can follow that write.
  // StartFlusher may never have been called, hence the joinable test.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  if (auto st = Flush(); !st) {
    log_.Warn("sending_counts_write_failed", {{"path", path_}, {"err", st.error()}});
  }
}

void UserCounts::StartFlusher(std::chrono::milliseconds interval) {
  flusher_ = std::jthread([this, interval](std::stop_token stop) {
    // The mutex guards no data; it is local and exists because the condition variable needs a lock
    // to wait on.
    std::mutex idle;
    std::unique_lock lock(idle);
    while (!stop.stop_requested()) {
      // Woken early only by the stop; the final write is the destructor's.
      wake_.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) break;
      if (auto st = Flush(); !st) {
        log_.Warn("sending_counts_write_failed", {{"path", path_}, {"err", st.error()}});
      }
    }
  });
}

// Whole minutes, rounded down: second 119 falls in minute 1. Several callers hold mu_ here, so a
// clock given to the constructor must not call back into this object.
int64_t UserCounts::minute() const {
  const int64_t seconds = clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
  return seconds / 60;
}

// A limit of 0 or less is not enforced. Reaching a limit is enough, and when several are reached
// the first in this order is the one reported.
Refusal UserCounts::limitedAt(const config::UserLimitValues& lim, const Totals& t) const {
  if (lim.MessagesPerHour > 0 && t.MessagesHour >= lim.MessagesPerHour) {
    return Refusal::MessagesPerHour;
  }
  if (lim.RecipientsPerHour > 0 && t.RecipientsHour >= lim.RecipientsPerHour) {
    return Refusal::RecipientsPerHour;
  }
  if (lim.RecipientsPerDay > 0 && t.RecipientsDay >= lim.RecipientsPerDay) {
    return Refusal::RecipientsPerDay;
  }
  return Refusal::None;
}

Refusal UserCounts::CheckMail(const config::SendingRules& rules, std::string_view user) {
  // A suspension from the rules is answered here and bypasses refused, so these tries add nothing
  // to the user's window and cannot lead to an automatic suspension.
  if (rules.IsSuspended(user)) {
    counterFor(Refusal::Suspended).Add();
    log_.Info("sending_limited", {{"user", user}, {"limit", RefusalName(Refusal::Suspended)}});
    return Refusal::Suspended;
  }
  return verdict(rules, user, 0, true);
}

Refusal UserCounts::CheckRcpt(const config::SendingRules& rules, std::string_view user,
                              std::size_t accepted) {
  return verdict(rules, user, accepted, false);
}

// A MAIL is refused once any limit is reached (no recipient could pass);
// a RCPT once its recipient would go past one.
Refusal UserCounts::verdict(const config::SendingRules& rules, std::string_view user,
                            std::size_t accepted, bool mail) {
  const config::UserLimitValues& lim = rules.For(user);
  // With SuspendOnLimit on, even a user without limits goes on to the lookup, because an earlier
  // automatic suspension may still stand.
  if (!lim.Any() && !rules.SuspendOnLimit) return Refusal::None;
  Refusal r = Refusal::None;
  {
    std::lock_guard lock(mu_);
    if (rules.SuspendOnLimit && autoSuspended_.contains(user)) {
      r = Refusal::Suspended;
    } else if (lim.Any()) {
      const auto it = users_.find(user);
      // A user with nothing counted yet may still fill a limit in one transaction.
      Totals t = it == users_.end() ? Totals{} : it->second.Sum(minute());
      // The open transaction's recipients are not in the window until Record runs, so they are
      // added to this copy. With a limit of 100 and 97 counted, a RCPT with 2 accepted sees 99 and
      // passes; with 3 accepted it sees 100 and is refused.
      const auto adding = static_cast<int64_t>(accepted);
      t.RecipientsHour += adding;
      t.RecipientsDay += adding;
      // For a RCPT the message limit is set to 0, which switches it off: that limit was already
      // judged at MAIL.
      r = limitedAt(mail ? lim : config::UserLimitValues{0, lim.RecipientsPerHour,
                                                         lim.RecipientsPerDay},
                    t);
    }
  }
  // Called after the lock is released, because refused locks mu_ itself and a std::mutex cannot be
  // locked twice by one thread.
  if (r != Refusal::None) refused(rules, user, r, mail, accepted);
  return r;
}

void UserCounts::refused(const config::SendingRules& rules, std::string_view user, Refusal r,
                         bool mail, std::size_t accepted) {
  counterFor(r).Add();
  // A user already suspended is logged and counted in the metrics, but the window is left alone.
  if (r == Refusal::Suspended) {
    log_.Info("sending_limited", {{"user", user}, {"limit", RefusalName(r)}, {"auto", true}});
    return;
  }
  const config::UserLimitValues& lim = rules.For(user);
  bool suspend = false;
  {
    std::lock_guard lock(mu_);
    UserWindow& w = users_[std::string(user)];
    const int64_t now = minute();
    w.Add(now, Bucket{.RefusedMessages = mail ? 1 : 0, .RefusedRecipients = mail ? 0 : 1});
    dirty_ = true;
    // Summed after the Add, so the try being refused is part of the total.
    Totals t = w.Sum(now);
    t.RecipientsHour += static_cast<int64_t>(accepted);
    t.RecipientsDay += static_cast<int64_t>(accepted);
    // Compares everything tried with a multiple of the limit. With a limit of 100 and a factor of,
    // say, 3, 100 counted and 200 refused recipients reach the threshold.
    if (rules.SuspendOnLimit && attemptsFor(t, r) >= config::kSuspendFactor * limitOf(lim, r)) {
      // insert reports true just for the call that really added the user, so refusals arriving
      // together give one warning and one metric count.
      suspend = autoSuspended_.insert(std::string(user)).second;
    }
  }
  log_.Info("sending_limited",
            {{"user", user}, {"limit", RefusalName(r)}, {"max", limitOf(lim, r)}});
  if (suspend) {
    Metrics().AutoSuspensions.Add();
    log_.Warn("sending_suspended", {{"user", user},
                                    {"limit", RefusalName(r)},
                                    {"max", limitOf(lim, r)},
                                    {"factor", config::kSuspendFactor}});
  }
}

void UserCounts::Record(const config::SendingRules& rules, std::string_view user,
                        std::size_t recipients) {
  // Users without limits are not tracked; if a limit is set later, their count starts from then.
  if (!rules.For(user).Any()) return;
  std::lock_guard lock(mu_);
  UserWindow& w = users_[std::string(user)];
  const int64_t now = minute();
  w.Prune(now);
  w.Add(now, Bucket{.Messages = 1, .Recipients = static_cast<int64_t>(recipients)});
  dirty_ = true;
}

bool UserCounts::Resume(std::string_view user) {
  std::lock_guard lock(mu_);
  const auto it = autoSuspended_.find(user);
  if (it == autoSuspended_.end()) return false;
  autoSuspended_.erase(it);
  // The refused tries that led there would suspend the user again at once.
  if (const auto u = users_.find(user); u != users_.end()) {
    // Messages and recipients that were sent stay in their minutes, so a resumed user can still be
    // at a limit.
    UserWindow fresh;
    for (const Bucket& b : u->second.Buckets()) {
      fresh.Add(b.Minute, Bucket{.Messages = b.Messages, .Recipients = b.Recipients});
    }
    u->second = std::move(fresh);
  }
  dirty_ = true;
  return true;
}

std::vector<UserState> UserCounts::Users(const config::SendingRules& rules) const {
  std::vector<UserState> out;
  std::lock_guard lock(mu_);
  const int64_t now = minute();
  for (const auto& [user, window] : users_) {
    UserState s{user, window.Sum(now)};
    s.Limited = limitedAt(rules.For(user), s.Counts);
    s.AutoSuspended = autoSuspended_.contains(user);
    if (s.Counts.RecipientsDay > 0 || s.Counts.RefusedRecipientsDay > 0 ||
        s.Counts.MessagesHour > 0 || s.AutoSuspended) {
      out.push_back(std::move(s));
    }
  }
  // Suspended users with no window left, for instance after encode dropped an empty one, are
  // listed here; those in users_ were handled above.
  for (const auto& user : autoSuspended_) {
    if (!users_.contains(user)) out.push_back(UserState{user, {}, Refusal::None, true});
  }
  return out;
}

// Call with mu_ held. It also tidies up: expired buckets are pruned and users left with none are
// erased, which keeps users_ from growing without end.
std::string UserCounts::encode() {
  std::string out(kHeader);
  out += '\n';
  const int64_t now = minute();
  for (auto it = users_.begin(); it != users_.end();) {
    it->second.Prune(now);
    if (it->second.Empty()) {
      it = users_.erase(it);
      continue;
    }
    // A line break in a name would split the entry, and load would then reject the whole file, so
    // such a user is left out.
    if (it->first.find_first_of("\r\n") == std::string::npos) {
      for (const Bucket& b : it->second.Buckets()) {
        out += "b " + std::to_string(b.Minute) + " " + std::to_string(b.Messages) + " " +
               std::to_string(b.Recipients) + " " + std::to_string(b.RefusedMessages) + " " +
               std::to_string(b.RefusedRecipients) + " " + it->first + "\n";
      }
    }
    ++it;
  }
  for (const auto& user : autoSuspended_) {
    if (user.find_first_of("\r\n") == std::string::npos) out += "s " + user + "\n";
  }
  return out;
}

base::Status UserCounts::Flush() {
  // Held through the write, so an older snapshot cannot land on top of a newer one. mu_ is held
  // just while the text is built, so checks do not wait for the disk. Take flushMu_ before mu_.
  std::lock_guard writing(flushMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    text = encode();
    // Cleared together with the snapshot: a change made during the write sets it again and goes
    // out with the next Flush.
    dirty_ = false;
  }
  auto st = base::WriteFileAtomic(path_, text, base::WriteOptions{.mode = 0640});
  if (!st) {
    std::lock_guard lock(mu_);
    // The counts did not reach the file, so the next Flush must try again even if nothing else
    // changes.
    dirty_ = true;
  }
  return st;
}

// Counts are a guard, not a record: a file that does not read whole is
// dropped (the users start afresh) rather than half believed.
void UserCounts::load() {
  auto text = base::ReadFile(path_);
  if (!text) {
    if (!base::IsNotExist(text.error())) {
      log_.Warn("sending_counts_unreadable", {{"path", path_}, {"err", text.error()}});
    }
    return;
  }
  // Parsed into locals and moved into place at the end, so a bad line late in the file leaves no
  // partial counts behind.
  std::map<std::string, UserWindow, std::less<>> users;
  std::set<std::string, std::less<>> suspended;
  std::string_view rest = *text;
  std::size_t lineNo = 0;
  std::string bad;
  while (!rest.empty() && bad.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      bad = "last line unfinished";
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (++lineNo == 1) {
      if (line != kHeader) bad = "unknown format";
      continue;
    }
    const std::string_view kind = field(line);
    // An "s" line without a user falls through and is rejected below as malformed.
    if (kind == "s" && !line.empty()) {
      suspended.emplace(line);
      continue;
    }
    Bucket b;
    // The tests run left to right and each field call moves line forward, so their order is the
    // file's field order. What remains is the user, spaces included.
    if (kind != "b" || !parseInt(field(line), b.Minute) || !parseInt(field(line), b.Messages) ||
        !parseInt(field(line), b.Recipients) || !parseInt(field(line), b.RefusedMessages) ||
        !parseInt(field(line), b.RefusedRecipients) || line.empty()) {
      bad = "line " + std::to_string(lineNo) + " malformed";
      break;
    }
    users[std::string(line)].Add(b.Minute, b);
  }
  if (bad.empty() && lineNo == 0) bad = "empty file";
  if (!bad.empty()) {
    log_.Warn("sending_counts_unreadable", {{"path", path_}, {"err", bad}});
    return;
  }
  std::lock_guard lock(mu_);
  users_ = std::move(users);
  autoSuspended_ = std::move(suspended);
}

LimitMetrics& Metrics() {
  // Built on first use and shared by every UserCounts in the process; the language makes that
  // first construction thread-safe.
  static LimitMetrics metrics;
  return metrics;
}

void WriteMetrics(base::MetricsText& out) {
  LimitMetrics& m = Metrics();
  out.Family("postern_sending_limited_total",
             "Submissions refused for a per-user limit or a suspended account, by limit.",
             "counter");
  // One family with a sample per limit, so the samples can be summed to give all refusals.
  out.Sample("postern_sending_limited_total", {{"limit", "messages_per_hour"}},
             m.MessagesPerHour.Value());
  out.Sample("postern_sending_limited_total", {{"limit", "recipients_per_hour"}},
             m.RecipientsPerHour.Value());
  out.Sample("postern_sending_limited_total", {{"limit", "recipients_per_day"}},
             m.RecipientsPerDay.Value());
  out.Sample("postern_sending_limited_total", {{"limit", "suspended"}}, m.Suspended.Value());
  out.Family("postern_sending_suspensions_total",
             "Accounts suspended for trying far past a sending limit.", "counter");
  out.Sample("postern_sending_suspensions_total", {}, m.AutoSuspensions.Value());
}

}  // namespace postern::limits
