// The catcher's loop and long polls. Everything the index does happens on
// the pool; this file only waits.
#include "catcher/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "spamfilter/check.h"

namespace postern::catcher {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the message index in step with the files and answers the console's requests from it. The
// loop opens the index, then syncs and prunes in rounds on the blocking pool, while the state
// shared by the coroutines (index_, lastID_, generation_, sleepers_) is changed only between their
// suspensions on the network thread. Index requests pass through ready() first, then run their own
// job on the pool. Long polls sleep in sleepUntil, and changed() wakes them all to test their own
// condition again.
constexpr std::chrono::milliseconds kLookEvery{250};
// After a failure the index is given a rest before the next attempt.
constexpr std::chrono::seconds kRetryAfter{5};
// Longer than kRetryAfter, so a request can outlast one failed attempt to open the index.
constexpr std::chrono::seconds kReadyWithin{10};
// Age limits are looked at this often even when nothing new arrives.
constexpr std::chrono::seconds kPruneEvery{60};
// A page waits no longer than this for each domain's MX data.
constexpr std::chrono::seconds kLookupWithin{3};

// Wall-clock time for the age cutoff; Clock is steady and has no calendar meaning, so it serves
// for deadlines only.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ctx, pool and log are held by reference and must outlive the loop, which keeps the service
// itself alive through self.
std::shared_ptr<Service> Service::Start(asio::any_io_executor ex, base::BlockingPool& pool,
                                        std::string dataPath, base::Context& ctx,
                                        base::Logger& log, config::CatcherRetention keep) {
  std::shared_ptr<Service> s(new Service(ex, pool, std::move(dataPath), log, keep));
  asio::co_spawn(ex, s->loop(ctx), base::LogIfThrown{&log, "catcher_task_aborted"});
  return s;
}

asio::awaitable<base::Status> Service::ready() {
  // Requests right after start-up wait for the first look at the files
  // rather than see an empty or missing list.
  const auto deadline = Clock::now() + kReadyWithin;
  while (!index_ && !stopping_ && Clock::now() < deadline) co_await sleepUntil(deadline);
  // Tests the index rather than stopping_, so a service that is shutting down still answers if its
  // index was opened.
  if (!index_) co_return base::Fail("catcher index not ready");
  co_return base::Status{};
}

// Must run on the network thread. The generation grows before anyone wakes, so a sleeper sees the
// new value. cancel() only queues the completions: no sleeper resumes, and erases itself from the
// set, while this loop walks it.
void Service::changed() {
  ++generation_;
  for (auto* t : sleepers_) t->cancel();
}

// Returns at the deadline or at the next changed(), without saying which; the ignored error code
// hides the difference. Callers therefore test their condition again in a loop.
asio::awaitable<void> Service::sleepUntil(Clock::time_point deadline) {
  asio::steady_timer timer(ex_, deadline);
  // Registered for as long as the frame holds the timer, however it ends.
  struct Registration {
    std::set<asio::steady_timer*>& sleepers;
    asio::steady_timer* timer;
    // Locals die in reverse order, so the pointer leaves the set before the timer it points to is
    // destroyed.
    ~Registration() { sleepers.erase(timer); }
  } registered{sleepers_, &timer};
  sleepers_.insert(&timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Works in two phases: open the index, trying again after each failure, then repeat rounds of sync
// and prune. ctx is looked at only between steps, so a cancel is noticed once the current job or
// wait is over.
asio::awaitable<void> Service::loop(base::Context& ctx) {
  auto self = shared_from_this();
  while (!ctx.Cancelled() && !index_) {
    auto open = [data = data_]() -> base::Result<std::shared_ptr<Index>> {
      auto idx = Index::Open(data);
      if (!idx) return std::unexpected(idx.error());
      return std::shared_ptr<Index>(std::move(*idx));
    };
    auto opened = co_await base::RunBlocking(pool_, std::move(open));
    if (opened) {
      // Ready once the files have been looked at: a rebuild shows whole.
      auto first = [idx = *opened]() -> std::pair<base::Result<int>, int64_t> {
        auto synced = idx->Sync();
        return {std::move(synced), idx->MaxID()};
      };
      auto [synced, maxID] = co_await base::RunBlocking(pool_, std::move(first));
      // A failed first sync does not hold the index back: it is published all the same, and the
      // rounds below sync again.
      if (!synced) log_.Error("catcher_index_error", {{"err", synced.error()}});
      // Set before the sleepers wake, because a Wait without since starts from this id.
      lastID_ = maxID;
      index_ = std::move(*opened);
      changed();
      break;
    }
    log_.Error("catcher_index_error", {{"err", opened.error()}});
    asio::steady_timer rest(ex_, kRetryAfter);
    boost::system::error_code ec;
    co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer tick(ex_);
  // The first round prunes what piled up while the server was down.
  auto nextPrune = Clock::now();
  while (!ctx.Cancelled()) {
    const bool prune = keep_.Limited() && Clock::now() >= nextPrune;
    using Round = std::tuple<base::Result<int>, int64_t, base::Result<int64_t>>;
    auto sync = [idx = index_, keep = keep_, prune]() -> Round {
      auto added = idx->Sync();
      base::Result<int64_t> pruned = 0;
      // Not halfway through a rebuild: the oldest are only known at its end.
      if (!idx->Behind() && (prune || (keep.Limited() && added && *added > 0))) {
        // With KeepFor at one hour the cutoff is now minus 3,600,000,000,000 ns; with zero it is
        // passed as 0 instead of the present moment.
        const int64_t age =
            std::chrono::duration_cast<std::chrono::nanoseconds>(keep.KeepFor).count();
        pruned = idx->Prune(keep.KeepMessages, age > 0 ? nowNanos() - age : 0);
      }
      return {std::move(added), idx->MaxID(), std::move(pruned)};
    };
    auto [added, maxID, pruned] = co_await base::RunBlocking(pool_, std::move(sync));
    // While a rebuild is under way the due time stays in the past, so the prune runs in the first
    // round that finds the index caught up.
    if (prune && !index_->Behind()) nextPrune = Clock::now() + kPruneEvery;
    if (!pruned) {
      log_.Error("catcher_index_error", {{"err", pruned.error()}});
    } else if (*pruned > 0) {
      log_.Info("catcher_pruned", {{"messages", *pruned}});
      changed();
    }
    // Still rebuilding: the next round at once.
    auto wait = index_->Behind() ? std::chrono::milliseconds(0) : kLookEvery;
    if (!added) {
      log_.Error("catcher_index_error", {{"err", added.error()}});
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryAfter);
    } else if (maxID != lastID_ || *added != 0) {
      // Either sign is enough: a different highest id, or a nonzero count from Sync while that id
      // stayed the same.
      lastID_ = maxID;
      changed();
    }
    // This timer is not among the sleepers, so changed() does not cut the pause short.
    tick.expires_after(wait);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Set before the wake-up, so that each long poll finds it and ends instead of going back to
  // sleep.
  stopping_ = true;
  changed();
}

asio::awaitable<base::Result<Page>> Service::List(Query q, int64_t limit, int64_t offset) {
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  // The job runs on another thread, so it takes its own reference to the index and its own query.
  auto list = [idx = index_, q = std::move(q), limit, offset] { return idx->List(q, limit, offset); };
  co_return co_await base::RunBlocking(pool_, std::move(list));
}

// Three outcomes: an error when the index or the raw text fails, an empty optional when the id is
// unknown, else the message. Reading and MIME parsing both happen on the pool; routes and spam
// stay empty until Routes.
asio::awaitable<base::Result<std::optional<Detail>>> Service::Open(int64_t id) {
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  auto open = [idx = index_, id]() -> base::Result<std::optional<Detail>> {
    auto entry = idx->Get(id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::optional<Detail>();
    auto raw = idx->Raw(**entry);
    if (!raw) return std::unexpected(raw.error());
    Detail d{std::move(**entry), std::move(*raw), {}, {}, {}};
    d.parsed = mime::Parse(d.raw);
    return std::optional<Detail>(std::move(d));
  };
  co_return co_await base::RunBlocking(pool_, std::move(open));
}

asio::awaitable<base::Status> Service::MarkRead(int64_t id) {
  if (auto st = co_await ready(); !st) co_return st;
  auto mark = [idx = index_, id] { return idx->MarkRead(id); };
  co_return co_await base::RunBlocking(pool_, std::move(mark));
}

asio::awaitable<base::Result<std::optional<Entry>>> Service::Wait(
    Query q, std::chrono::milliseconds timeout, std::optional<int64_t> since) {
  auto self = shared_from_this();
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  const auto deadline = Clock::now() + timeout;
  // Read after ready(), when the first look has set it. With lastID_ at 41 and no since, only
  // messages after 41 count.
  const int64_t after = since.value_or(lastID_);
  for (;;) {
    auto first = [idx = index_, q, after] { return idx->FirstAfter(q, after); };
    auto found = co_await base::RunBlocking(pool_, std::move(first));
    // The search comes before these tests, so a timeout of zero still gets one look, and a match
    // found right at the deadline is returned.
    if (!found || *found || stopping_ || Clock::now() >= deadline) co_return found;
    co_await sleepUntil(deadline);
  }
}

asio::awaitable<base::Result<int64_t>> Service::Delete(int64_t id) {
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  auto del = [idx = index_, id] { return idx->Delete(id); };
  auto n = co_await base::RunBlocking(pool_, std::move(del));
  // Open lists are woken only when something was really removed.
  if (n && *n > 0) changed();
  co_return n;
}

asio::awaitable<base::Result<int64_t>> Service::DeleteMatching(Query q) {
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  auto del = [idx = index_, q = std::move(q)] { return idx->DeleteMatching(q); };
  auto n = co_await base::RunBlocking(pool_, std::move(del));
  if (n && *n > 0) changed();
  co_return n;
}

asio::awaitable<base::Result<std::vector<std::string>>> Service::Inboxes() {
  if (auto st = co_await ready(); !st) co_return std::unexpected(st.error());
  auto list = [idx = index_] { return idx->Inboxes(); };
  co_return co_await base::RunBlocking(pool_, std::move(list));
}

asio::awaitable<base::Result<std::optional<ReleaseReport>>> Service::Release(
    int64_t id, std::vector<std::string> recipients) {
  auto self = shared_from_this();
  // Refused before the index is touched.
  if (!release_) co_return base::Fail("no dev_release server is configured");
  auto detail = co_await Open(id);
  if (!detail) co_return std::unexpected(detail.error());
  if (!*detail) co_return std::optional<ReleaseReport>();
  if (recipients.empty()) recipients = (*detail)->entry.Recipients();
  // Routes and Release share one resolver; whichever runs first makes it.
  if (!dns_) dns_ = deliver::NewAresResolver(ex_);
  auto report =
      co_await catcher::Release(*release_, dns_, hostname_, ReleaseSender((*detail)->entry),
                                std::move(recipients), std::move((*detail)->raw));
  // The log names the recipients only; the reasons travel in the report, which is a normal value
  // even when everyone was refused.
  std::string sent, refused;
  for (const auto& r : report.Sent) sent += (sent.empty() ? "" : ",") + r;
  for (const auto& [r, why] : report.Refused) refused += (refused.empty() ? "" : ",") + r;
  log_.Info("catcher_release", {{"id", std::to_string(id)}, {"sent", sent}, {"refused", refused}});
  co_return std::optional<ReleaseReport>(std::move(report));
}

// d is filled in place, so the caller must keep it alive until this ends. The exchangers come
// first and stay filled in whatever the spam check does.
asio::awaitable<void> Service::Routes(Detail& d) {
  auto self = shared_from_this();
  if (!dns_) dns_ = deliver::NewAresResolver(ex_);
  d.routes = co_await LookupExchangers(d.entry, dns_, kLookupWithin);
  // Leaves spam.asked false. The front() below also relies on there being a copy.
  if (!spam_ || d.entry.Copies.empty()) co_return;
  // The file the view shows: the outbound copy when there is one.
  std::string path = d.entry.Copies.front().Path;
  for (const auto& c : d.entry.Copies) {
    if (c.Inbox == kOutbound) {
      path = c.Path;
      break;
    }
  }
  // Owns the descriptor: it closes when the last shared pointer goes, on every way out of the
  // coroutine.
  struct File {
    int fd = -1;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto open = [full = base::JoinPath(data_, path)]() {
    auto f = std::make_shared<File>();
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    f->fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return f;
  };
  auto file = co_await base::RunBlocking(pool_, std::move(open));
  // Set before anything can fail, so a failed check can be told from one that was never made.
  d.spam.asked = true;
  if (file->fd < 0) {
    d.spam.error = "message file: cannot open";
    co_return;
  }
  spamfilter::Facts facts;
  // The same choice of sender as in Release, so the filter judges the envelope a release would
  // carry.
  facts.MailFrom = ReleaseSender(d.entry);
  facts.Recipients = d.entry.Recipients();
  facts.Hostname = hostname_;
  spamfilter::MessageFile mf{file->fd, static_cast<uint64_t>(d.raw.size()), file};
  auto verdict = co_await spamfilter::Check(*spam_, facts, std::move(mf), pool_);
  if (!verdict) {
    d.spam.error = verdict.error().Message();
    co_return;
  }
  d.spam.action = std::string(spamfilter::ActionName(verdict->Act));
  d.spam.score = verdict->Score;
  d.spam.required = verdict->RequiredScore;
}

// Returns at once if the list has already moved on: with seen 7 and the generation at 9 the answer
// is 9, both changes in one. At the timeout the unchanged number comes back. It does not wait for
// the index to open.
asio::awaitable<int64_t> Service::Changed(int64_t seen, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  while (generation_ <= seen && !stopping_ && Clock::now() < deadline) {
    co_await sleepUntil(deadline);
  }
  co_return generation_;
}

}  // namespace postern::catcher
